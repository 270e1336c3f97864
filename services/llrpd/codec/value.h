// A decoded LLRP message as a tree: each message or parameter holds its
// field values in the order of its descriptor (reserved bits hold none)
// and its parameters in the order they came.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace llrpd::codec {

struct Value {
    uint64_t number = 0;          // integers and bits; U1V: the bit count
    std::vector<uint32_t> items;  // U8V, U16V, U32V
    std::string bytes;            // U96, U1V, Utf8V, BytesToEnd

    Value() = default;
    template <std::integral T>
    Value(T n) : number(static_cast<uint64_t>(n)) {}
    Value(std::string b) : bytes(std::move(b)) {}
    Value(const char* b) : bytes(b) {}
    Value(std::vector<uint32_t> i) : items(std::move(i)) {}
    // A bit string (U1V) of count bits, held in whole bytes.
    static Value Bits(uint64_t count, std::string data) {
        Value v(std::move(data));
        v.number = count;
        return v;
    }
    bool operator==(const Value&) const = default;
};

struct Node {
    uint16_t type = 0;
    std::vector<Value> fields;
    std::vector<Node> children;

    Node() = default;
    Node(uint16_t t, std::vector<Value> f = {}, std::vector<Node> c = {})
        : type(t), fields(std::move(f)), children(std::move(c)) {}
    bool operator==(const Node&) const = default;

    // The field at index (codec/table.h's FieldIndex names them); 0 when absent.
    uint64_t Number(size_t index) const { return index < fields.size() ? fields[index].number : 0; }
    // The first parameter of this type, or null.
    const Node* Find(uint16_t t) const {
        for (const Node& child : children) {
            if (child.type == t) return &child;
        }
        return nullptr;
    }
    std::vector<const Node*> FindAll(uint16_t t) const {
        std::vector<const Node*> found;
        for (const Node& child : children) {
            if (child.type == t) found.push_back(&child);
        }
        return found;
    }
};

// A message: the header's version and ID, and its body (body.type is the
// message type).
struct Message {
    uint8_t version = 1;
    uint32_t id = 0;
    Node body;
    bool operator==(const Message&) const = default;
};

}  // namespace llrpd::codec
