// A reader: everything the library keeps for one module, gathered in one
// place. The link's port and CRC mode and why the last call failed live in a
// Reader (the terminal's I/O lines belong to the terminal, not to a module,
// and stay the library's own); the code that runs an operation
// reaches the reader it works on through Current(), which is the default
// reader (the one behind the single-reader interface) unless a call has
// bound another to its thread.
#pragma once

#include <cstdint>

#include "link/failure.h"
#include "link/link_state.h"

namespace uhf::reader {

struct Reader {
    link::LinkState link{};
    link::FailureState failure{};
};

// The reader behind the single-reader interface: static, constant-
// initialised, so loading the library runs no code.
Reader& Default();

// The reader the running call works on.
Reader& Current();

// Binds `reader` (null: none, so the default reader) to the calling thread
// and returns the one bound before.
Reader* Bind(Reader* reader);

// Binds `reader` to the calling thread for the scope's lifetime; the reader
// bound before comes back at its end, so that a call on one reader made
// while another is bound (from a callback) leaves it as it was.
class Binding {
  public:
    explicit Binding(Reader& reader);
    ~Binding();
    Binding(const Binding&) = delete;
    Binding& operator=(const Binding&) = delete;

  private:
    Reader* previous_;
};

}  // namespace uhf::reader
