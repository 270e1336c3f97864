// A strict syntax check of one JSON text, enough to tell that every line
// the tool prints with --json is one well-formed object, and to pick out
// the values of its top-level keys.
#pragma once

#include <map>
#include <string>

namespace tooltest {

// True when `text` is exactly one JSON object (white space around it
// allowed). Its top-level members go to `members`, each as its raw JSON
// text (strings with their quotes).
bool ParseJsonObject(const std::string& text,
                     std::map<std::string, std::string>* members = nullptr);

// The value of a top-level string member without its quotes, or "".
std::string JsonString(const std::map<std::string, std::string>& members, const std::string& key);

}  // namespace tooltest
