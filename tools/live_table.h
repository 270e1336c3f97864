// The tags a continuous inventory has seen, and the live table that shows
// them on a terminal: redrawn in place, a few times a second, every line
// clipped to the terminal's width as it is at that moment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace uhftool {

struct SeenTag {
    std::string pc, epc, uri;
    std::string readers;  // the readers that saw it, in the order they did ("a,b")
    std::uint64_t seen = 0;
    double first = 0, last = 0;  // seconds from the start
    std::size_t order = 0;       // 1 for the first tag seen
};

// Every tag seen, counted by its PC+EPC.
class Tally {
  public:
    // Counts one report of the PC+EPC block at `t` seconds, by `reader`
    // (when several are read).
    const SeenTag& Add(const std::uint8_t* block, std::size_t length, double t,
                       const std::string& reader = "");
    std::size_t unique() const { return tags_.size(); }
    std::uint64_t reports() const { return reports_; }
    // Reports a second over `elapsed` seconds: the one rate the tool shows.
    double Rate(double elapsed) const;
    // In the order first seen.
    std::vector<const SeenTag*> Rows() const;

  private:
    std::map<std::string, SeenTag> tags_;
    std::uint64_t reports_ = 0;
};

// Whether stdout gets the live table: a terminal that can move the cursor.
bool LiveOutput();

class LiveTable {
  public:
    // Draws the table under its header line; `final`: every tag, and no
    // hint to stop. `readers`: with a column of the readers that saw each.
    void Draw(const Tally& tally, double elapsed, bool final, bool readers = false);

  private:
    std::vector<std::size_t> widths_;  // of the lines drawn last time
};

}  // namespace uhftool
