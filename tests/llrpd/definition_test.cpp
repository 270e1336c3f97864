// The codec's tables against LLRP's machine-readable definition: every
// message and parameter with its type number, its fields (kind, bits,
// enumeration range) and its parameter list (alternatives, how many), and
// nothing in the tables that the definition lacks. The definition lives
// beside the repository (../shared/peers/llrp, shared_dir.h); without it
// the test skips.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "codec/table.h"
#include "shared_dir.h"

namespace llrpd::codec {
namespace {

// Reads an XML text into a tree of elements, derives from that tree the descriptors the codec
// should have, and compares them with the compiled tables. A first pass over the definitions
// collects enumeration maxima, choice alternatives and type numbers by name; a second resolves
// references through those maps and checks one descriptor at a time. Fields and parameter lists
// are compared as text from the two Describe overloads, so a mismatch prints both sides in
// readable form.
struct Element {
    std::string tag;
    std::map<std::string, std::string> attributes{};
    std::vector<Element> children{};
};

// Enough of XML for the definition: elements and attributes, with
// comments and annotations dropped.
std::vector<Element> ReadDefinitions(const std::string& text) {
    // Comments go first, since an element inside one would otherwise match as a live tag. The
    // class [\s\S] is used because a dot does not match a line break here.
    std::string body = std::regex_replace(text, std::regex("<!--[\\s\\S]*?-->"), "");
    body = std::regex_replace(body, std::regex("<annotation>[\\s\\S]*?</annotation>"), "");
    std::vector<Element> top;
    std::vector<Element> open;
    // The groups are the closing slash, the tag name, the raw attributes and the self-closing
    // slash. The third is non-greedy so that a final slash lands in the fourth.
    std::regex tagPattern("<(/?)([A-Za-z]+)([^>]*?)(/?)>");
    std::regex attributePattern("([A-Za-z:]+)\\s*=\\s*\"([^\"]*)\"");
    // The root's children are the definitions; deeper ones go to their parent.
    auto place = [&](Element element) {
        // Called once the element itself is off the stack, so a size of 1 means only the root is
        // still open. The root finds the stack empty when it closes and is dropped.
        if (open.size() == 1) {
            top.push_back(std::move(element));
        } else if (open.size() > 1) {
            open.back().children.push_back(std::move(element));
        }
    };
    for (std::sregex_iterator it(body.begin(), body.end(), tagPattern), end; it != end; ++it) {
        const std::smatch& m = *it;
        if (m[1] == "/") {
            // Relies on balanced tags: the closing tag's name is not compared with the element
            // being closed.
            Element done = std::move(open.back());
            open.pop_back();
            place(std::move(done));
            continue;
        }
        Element element{.tag = m[2]};
        // A named copy, because the regex iterator keeps positions into the string it searches and
        // the string must outlive the loop.
        std::string attributes = m[3];
        for (std::sregex_iterator a(attributes.begin(), attributes.end(), attributePattern);
             a != end; ++a)
            element.attributes[(*a)[1]] = (*a)[2];
        if (m[4] == "/") {
            place(std::move(element));
        } else {
            open.push_back(std::move(element));
        }
    }
    return top;
}

// Type names as the definition spells them. Lookup is by at(), so a name not listed here throws
// and fails the test.
const std::map<std::string, Kind> kKinds = {
    {"u1", Kind::U1},     {"u2", Kind::U2},       {"u8", Kind::U8},
    {"s8", Kind::S8},     {"u16", Kind::U16},     {"s16", Kind::S16},
    {"u32", Kind::U32},   {"u64", Kind::U64},     {"u96", Kind::U96},
    {"u1v", Kind::U1V},   {"u8v", Kind::U8V},     {"u16v", Kind::U16V},
    {"u32v", Kind::U32V}, {"utf8v", Kind::Utf8V}, {"bytesToEnd", Kind::BytesToEnd}};

std::string Describe(const FieldDesc& field) {
    std::ostringstream out;
    // The int conversion makes a small integer print as digits; a uint8_t would stream as a
    // character.
    out << (field.name ? field.name : "reserved") << " kind " << static_cast<int>(field.kind)
        << " bits " << int{field.bits} << " max " << field.max;
    return out.str();
}

std::string Describe(const SubDesc& sub) {
    std::ostringstream out;
    out << "min " << int{sub.min} << (sub.many ? " many" : " one") << " of";
    // Zero marks an unused slot. A required, single parameter with types 12 and 13 gives "min 1
    // one of 12 13"; the order of alternatives counts in the comparison.
    for (uint16_t type : sub.types) {
        if (type != 0) out << ' ' << type;
    }
    return out.str();
}

TEST(LlrpDefinition, TablesMatchTheDefinition) {
    auto path = llrpdtest::SharedDir() / "peers" / "llrp" / "llrp-1x0-def.xml";
    if (!std::filesystem::exists(path)) GTEST_SKIP() << "no LLRP definition at " << path;
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    std::vector<Element> definitions = ReadDefinitions(text.str());

    // Enumerations give the largest value a field may have, where their
    // values run from 0 without a gap; choices give the alternatives.
    std::map<std::string, int32_t> enumerations;
    std::map<std::string, std::vector<std::string>> choices;
    std::map<std::string, uint16_t> parameterTypes;
    std::map<std::string, uint16_t> messageTypes;
    for (const Element& d : definitions) {
        if (!d.attributes.contains("name")) continue;
        const std::string& name = d.attributes.at("name");
        if (d.tag == "enumerationDefinition") {
            std::vector<int> values;
            for (const Element& entry : d.children)
                values.push_back(std::stoi(entry.attributes.at("value")));
            std::sort(values.begin(), values.end());
            // Sorted values 0, 1, 2 give a maximum of 2. With 0, 1, 3 the last differs from its
            // index 2, so the result is -1, the same as for a field without an enumeration.
            bool contiguous = true;
            for (size_t i = 0; i < values.size(); ++i)
                contiguous &= values[i] == static_cast<int>(i);
            enumerations[name] = contiguous ? values.back() : -1;
        } else if (d.tag == "choiceDefinition") {
            for (const Element& p : d.children) choices[name].push_back(p.attributes.at("type"));
        } else if (d.tag == "parameterDefinition") {
            parameterTypes[name] = static_cast<uint16_t>(std::stoi(d.attributes.at("typeNum")));
        } else if (d.tag == "messageDefinition") {
            messageTypes[name] = static_cast<uint16_t>(std::stoi(d.attributes.at("typeNum")));
        }
    }
    // Without these floors, a parse that found nothing would leave the loop below with nothing to
    // check.
    ASSERT_GT(messageTypes.size(), 30u);
    ASSERT_GT(parameterTypes.size(), 100u);
    // The loop below looks up each definition by number and name; equal counts then leave no room
    // for table entries the definition lacks.
    EXPECT_EQ(messageTypes.size(), std::size(kMessages));
    EXPECT_EQ(parameterTypes.size(), std::size(kParameters));

    // A separate pass, because a definition may refer to one that comes later in the text.
    for (const Element& d : definitions) {
        bool message = d.tag == "messageDefinition";
        if (!message && d.tag != "parameterDefinition") continue;
        const std::string& name = d.attributes.at("name");
        SCOPED_TRACE(name);
        uint16_t type = static_cast<uint16_t>(std::stoi(d.attributes.at("typeNum")));
        const Desc* desc = message ? FindMessage(type) : FindParameter(type);
        ASSERT_NE(desc, nullptr);
        EXPECT_EQ(desc->name, name);
        if (message) {
            auto response = d.attributes.find("responseType");
            // A message without a responseType must have 0 here.
            EXPECT_EQ(desc->response,
                      response == d.attributes.end() ? 0 : messageTypes.at(response->second));
        }

        std::vector<FieldDesc> fields;
        std::vector<SubDesc> subs;
        for (const Element& e : d.children) {
            if (e.tag == "field") {
                auto enumeration = e.attributes.find("enumeration");
                // The descriptor only borrows the name's characters, so `definitions` must stay
                // unchanged while `fields` is in use.
                fields.push_back({.name = e.attributes.at("name").c_str(),
                                  .kind = kKinds.at(e.attributes.at("type")),
                                  .max = enumeration == e.attributes.end()
                                             ? -1
                                             : enumerations.at(enumeration->second)});
            } else if (e.tag == "reserved") {
                fields.push_back(R(static_cast<uint8_t>(std::stoi(e.attributes.at("bitCount")))));
            } else if (e.tag == "parameter" || e.tag == "choice") {
                const std::string& repeat = e.attributes.at("repeat");
                // Only the first and last characters matter: "0-N" gives min 0 and many, "0-1" min
                // 0 and one, and "1" serves as both ends, giving min 1 and one.
                SubDesc sub{.min = static_cast<uint8_t>(repeat[0] == '1' ? 1 : 0),
                            .many = repeat.back() == 'N'};
                std::vector<std::string> alternatives =
                    e.tag == "choice" ? choices.at(e.attributes.at("type"))
                                      : std::vector<std::string>{e.attributes.at("type")};
                // Keeps the loop below from writing past the fixed number of slots.
                ASSERT_LE(alternatives.size(), sub.types.size());
                for (size_t i = 0; i < alternatives.size(); ++i)
                    sub.types[i] = parameterTypes.at(alternatives[i]);
                subs.push_back(sub);
            }
        }
        size_t i = 0;
        // The table's list ends at Kind::End or when its slots run out. If the table has 3 fields
        // and the definition 2, the assertion stops at index 2 before reading past `fields`; if it
        // is the other way round, the loop ends at 2 and the count check after it fails.
        for (; i < desc->fields.size() && desc->fields[i].kind != Kind::End; ++i) {
            ASSERT_LT(i, fields.size()) << "extra field " << Describe(desc->fields[i]);
            EXPECT_EQ(Describe(desc->fields[i]), Describe(fields[i]));
        }
        EXPECT_EQ(i, fields.size()) << "fields missing";
        size_t s = 0;
        // Parameter lists have no end kind; a first type of 0 ends them.
        for (; s < desc->subs.size() && desc->subs[s].types[0] != 0; ++s) {
            ASSERT_LT(s, subs.size()) << "extra parameter " << Describe(desc->subs[s]);
            EXPECT_EQ(Describe(desc->subs[s]), Describe(subs[s]));
        }
        EXPECT_EQ(s, subs.size()) << "parameters missing";
    }
}

}  // namespace
}  // namespace llrpd::codec
