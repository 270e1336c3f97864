/*
 * Counts the tags of a running inventory and draws them as a table that replaces itself on the
 * terminal. Tally files each report under the hex of its PC+EPC block and hands the rows back in
 * order of first sight. LiveTable::Draw builds a whole frame as one string, which begins by moving
 * the cursor up over the last frame, and remembers the width of each line it drew, because the
 * next call needs them to find the top again.
 */
#include "live_table.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "parse.h"
#include "report.h"

namespace uhftool {
namespace {

struct Size {
    std::size_t columns = 80;
    std::size_t rows = 24;
};

// The 80 by 24 default stands wherever ioctl fails or reports a zero, so columns is never 0 when
// Draw divides by it.
Size TerminalSize() {
    Size size;
    winsize ws{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0) {
        if (ws.ws_col > 0) size.columns = ws.ws_col;
        if (ws.ws_row > 0) size.rows = ws.ws_row;
    }
    return size;
}

std::string TableRow(const SeenTag& t) {
    char row[256];
    std::snprintf(row, sizeof row, "%-32s %-4s %8llu %9.2f %9.2f  %s", t.epc.c_str(), t.pc.c_str(),
                  static_cast<unsigned long long>(t.seen), t.first, t.last, t.uri.c_str());
    return row;
}

}  // namespace

const SeenTag& Tally::Add(const std::uint8_t* block, std::size_t length, double t,
                          const std::string& reader) {
    // operator[] makes the entry on first sight, so seen == 0 below marks a new tag, and
    // tags_.size() already counts it: the first one gets order 1.
    SeenTag& tag = tags_[Hex(block, length)];
    // The commas on both sides make whole names match: without them, reader "a1" would be found in
    // "a12" and not be added.
    if (!reader.empty() && ("," + tag.readers + ",").find("," + reader + ",") == std::string::npos)
        tag.readers += (tag.readers.empty() ? "" : ",") + reader;
    if (tag.seen == 0) {
        TagName name = TagNameOf(block, length);
        tag.pc = std::move(name.pc);
        tag.epc = std::move(name.epc);
        tag.uri = std::move(name.uri);
        tag.first = t;
        tag.order = tags_.size();
    }
    ++tag.seen;
    tag.last = t;
    ++reports_;
    return tag;
}

double Tally::Rate(double elapsed) const {
    return elapsed > 0 ? static_cast<double>(reports_) / elapsed : 0.0;
}

std::vector<const SeenTag*> Tally::Rows() const {
    std::vector<const SeenTag*> rows;
    for (const auto& [key, tag] : tags_) rows.push_back(&tag);
    std::sort(rows.begin(), rows.end(),
              [](const SeenTag* a, const SeenTag* b) { return a->order < b->order; });
    return rows;
}

bool LiveOutput() {
    if (JsonOutput() || !isatty(STDOUT_FILENO)) return false;
    const char* term = std::getenv("TERM");
    return term == nullptr || std::strcmp(term, "dumb") != 0;
}

void LiveTable::Draw(const Tally& tally, double elapsed, bool final, bool readers) {
    const Size size = TerminalSize();
    // Back to the table's first line. A terminal made narrower may have
    // wrapped the lines drawn before: each takes as many rows as its width
    // now needs.
    std::size_t up = 0;
    // A 79-column line on a terminal since narrowed to 40 takes (79 + 39) / 40 = 2 rows; an empty
    // line still takes one.
    for (const std::size_t width : widths_)
        up += width == 0 ? 1 : (width + size.columns - 1) / size.columns;
    std::string out = up > 0 ? "\x1b[" + std::to_string(up) + "A\r" : "";
    widths_.clear();
    auto line = [&](const std::string& text) {
        // One column short of the width: a full line would wrap on some terminals.
        const std::string shown = text.substr(0, size.columns > 1 ? size.columns - 1 : 1);
        out += "\x1b[2K" + shown + "\n";
        widths_.push_back(shown.size());
    };
    const std::vector<const SeenTag*> rows = tally.Rows();
    line(std::to_string(rows.size()) + " tags, " + std::to_string(tally.reports()) + " reports, " +
         Fixed(tally.Rate(elapsed), 1) + " tags/s, " + Fixed(elapsed, 1) + " s" +
         (final ? "" : "   (Ctrl-C stops)"));
    char head[160];
    std::snprintf(head, sizeof head, "%-32s %-4s %8s %9s %9s  %s", "EPC", "PC", "seen", "first s",
                  "last s", "URI");
    std::size_t readerWidth = 6;
    if (readers)
        for (const SeenTag* t : tally.Rows())
            readerWidth = std::max(readerWidth, t->readers.size());
    auto withReader = [&](const std::string& reader, const std::string& text) {
        return readers ? reader + std::string(readerWidth + 1 - reader.size(), ' ') + text : text;
    };
    line(withReader("reader", head));
    // With 24 rows there is room for 19 tags: the summary, the header, the "more" line and the
    // cursor's own row bring it to 23, so the top of the table does not scroll away before the
    // next redraw.
    const std::size_t room = final ? rows.size() : (size.rows > 6 ? size.rows - 5 : 1);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i == room) {
            line("... and " + std::to_string(rows.size() - i) + " more");
            break;
        }
        line(withReader(rows[i]->readers, TableRow(*rows[i])));
    }
    out += "\x1b[J";  // what a longer table left below
    PrintRaw(out);
}

}  // namespace uhftool
