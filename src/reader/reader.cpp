#include "reader/reader.h"

namespace uhf::reader {
namespace {

// Constant-initialised: loading the library runs no code; no port, CRC off,
// nothing failed.
constinit Reader g_default;

// The reader bound to this thread; null: the default reader. Initial-exec
// TLS: one word in the static TLS block, reached without the dynamic
// loader's helper.
[[gnu::tls_model("initial-exec")]] constinit thread_local Reader* t_bound = nullptr;

}  // namespace

Reader& Default() {
    return g_default;
}

Reader& Current() {
    return t_bound != nullptr ? *t_bound : g_default;
}

Reader* Bind(Reader* reader) {
    Reader* const previous = t_bound;
    t_bound = reader;
    return previous;
}

Binding::Binding(Reader& reader) : previous_(Bind(&reader)) {}

Binding::~Binding() {
    Bind(previous_);
}

}  // namespace uhf::reader

namespace uhf::link {

LinkState& CurrentLink() {
    return reader::Current().link;
}

FailureState& CurrentFailure() {
    return reader::Current().failure;
}

}  // namespace uhf::link
