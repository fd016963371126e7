// The SVG form of a trace diagram: the step column on the left, the lanes
// to its right, time running down. Every element carries a class
// (lane, step, arrow delivered, arrow dropped, mark KIND, violation) so
// that tests and style sheets can find them; a <title> inside each gives
// the full text where the drawing shortens it.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/tla_explore/trace_diagram.h"

namespace explore {
namespace {

// Row 0, the state before the first step, is drawn at this y and later rows follow every
// kRowHeight, so row 3 lies at 112 + 3 * 30 = 202. The title at 28, the two lines of shows at 48
// and 64 and the lane names at 88 must all fit above it.
constexpr int kTop = 112;  // the lane names' baseline sits above this
constexpr int kRowHeight = 30;
constexpr int kLaneSpacing = 190;
// Nothing here measures text, so the width of the step column is reckoned from this figure. A
// larger step font needs a larger value, or long steps run into the first lane.
constexpr int kCharWidth = 7;  // of the 12 px monospace step column
// Limits both the text drawn for a step and the width reserved for it, so one very long step
// cannot push the lanes far to the right.
constexpr std::size_t kMostStepChars = 64;
constexpr std::size_t kMostLabelChars = 40;
constexpr std::size_t kShowsLineChars = 150;

// The result fits element content as well as a double-quoted attribute value. It works byte by
// byte, so a two-byte UTF-8 character becomes two question marks, and so do a tab and a newline
// together. Apply it once to a text: a second pass would escape the ampersands that the first one
// wrote.
std::string escaped(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        // Text from a trace file is outside input: control bytes cannot
        // stand in XML, and other bytes than ASCII may not be UTF-8.
        out +=
            static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x80 ? '?' : c;
    }
  }
  return out;
}

// The tilde counts towards the limit: with most 5, "deliver" becomes "deli~", while a text of
// exactly 5 bytes stays whole. most must be at least 1, as most - 1 is unsigned. Cut first and
// escape afterwards, or the cut may fall inside an escape sequence.
std::string cut(std::string_view text, std::size_t most) {
  return text.size() <= most ? std::string(text) : std::string(text.substr(0, most - 1)) + "~";
}

// One fixed decimal, so 112 is written as 112.0. snprintf stops at the end of the buffer and still
// terminates the text.
std::string number(double value) {
  std::array<char, 32> text{};
  std::snprintf(text.data(), text.size(), "%.1f", value);
  return text.data();
}

// An attribute list, values escaped as they are written.
using Attributes = std::vector<std::pair<std::string_view, std::string>>;

// Attributes appear in list order, each after one space and in double quotes; the tests search the
// document for exactly that form. Only the values are escaped, so element and attribute names must
// be plain literals.
std::string startTag(std::string_view name, const Attributes& attributes, bool empty = false) {
  std::string tag = "<" + std::string(name);
  for (const auto& [attribute, value] : attributes) {
    tag.append(" ").append(attribute).append("=\"").append(escaped(value)).append("\"");
  }
  return tag + (empty ? "/>" : ">");
}

std::string emptyElement(std::string_view name, const Attributes& attributes) {
  return startTag(name, attributes, true);
}

// content is markup: text in it must be escaped already.
std::string element(std::string_view name, const Attributes& attributes,
                    const std::string& content) {
  return startTag(name, attributes) + content + "</" + std::string(name) + ">";
}

// Unlike element, this takes plain text and escapes both parts itself. The title becomes a child
// of the text element, which viewers usually show as a tooltip; an empty title adds nothing.
std::string textElement(const Attributes& attributes, std::string_view text,
                        std::string_view title = {}) {
  return element("text", attributes,
                 escaped(text) + (title.empty() ? "" : element("title", {}, escaped(title))));
}

// Text with a white halo, readable where it crosses a line.
Attributes haloed(Attributes attributes) {
  // By default SVG paints the stroke over the fill, and a 3 px white outline would eat into the
  // letters. paint-order puts the outline beneath them.
  attributes.insert(attributes.end(),
                    {{"stroke", "#ffffff"}, {"stroke-width", "3"}, {"paint-order", "stroke"}});
  return attributes;
}

// Both views refer to string literals in styleOf, so a MarkStyle can be copied and kept freely.
// The name becomes the second word of the mark's class, as in "mark timeout".
struct MarkStyle {
  std::string_view name;
  std::string_view colour;
};

MarkStyle styleOf(TraceDiagram::MarkKind kind) {
  switch (kind) {
    case TraceDiagram::mkTimeout:
      return {"timeout", "#1f5fbf"};
    case TraceDiagram::mkRestart:
      return {"restart", "#d9730d"};
    case TraceDiagram::mkCommit:
      return {"commit", "#2b8a3e"};
    case TraceDiagram::mkAbort:
      return {"abort", "#c92a2a"};
    case TraceDiagram::mkNetwork:
      return {"network", "#7048e8"};
    // mkEvent leaves the switch for the return below, which also serves a value outside the
    // enumeration. With no default label, a compiler that warns about unhandled enumerators can
    // point here when a kind is added.
    case TraceDiagram::mkEvent:
      break;
  }
  return {"event", "#495057"};
}

// The shape of a mark: a square for a time-out, a diamond for a restart, a
// circle for the others.
std::string markShape(TraceDiagram::MarkKind kind, double x, double y, std::string_view colour) {
  // The attribute values are std::string, to which a string_view does not convert implicitly.
  const std::string fill(colour);
  switch (kind) {
    case TraceDiagram::mkTimeout:
      return emptyElement("rect", {{"x", number(x - 5)},
                                   {"y", number(y - 5)},
                                   {"width", "10"},
                                   {"height", "10"},
                                   {"fill", fill}});
    case TraceDiagram::mkRestart:
      // The path starts at the top corner and goes clockwise in relative moves: around (100, 50)
      // it visits (100, 43), (107, 50), (100, 57) and (93, 50), then closes.
      return emptyElement(
          "path",
          {{"d", "M" + number(x) + " " + number(y - 7) + " l7 7 l-7 7 l-7 -7 z"}, {"fill", fill}});
    // A new kind of mark becomes a circle unless it gets a case here. renderSvg draws mkNetwork as
    // a line itself and does not call this function for it.
    default:
      return emptyElement("circle",
                          {{"cx", number(x)}, {"cy", number(y)}, {"r", "5"}, {"fill", fill}});
  }
}

}  // namespace

// SVG paints elements in document order, so the order of the appends to body is the stacking
// order: background, violation band, lanes, steps, arrows, marks. The lanes named by arrows must
// be valid indices into diagram.lanes, which is read without a bounds check.
std::string renderSvg(const TraceDiagram& diagram) {
  std::size_t stepChars = 8;
  for (const TraceDiagram::Row& row : diagram.rows) {
    // The 4 extra characters hold the row number and the two spaces after it. If the longest step
    // has 30 bytes, stepChars is 34 and the first lane lies at 24 + 34 * 7 + 60 = 322.
    stepChars = std::max(stepChars, std::min(row.step.size(), kMostStepChars) + 4);
  }
  const int laneLeft = 24 + static_cast<int>(stepChars) * kCharWidth + 60;
  const auto laneX = [&](std::size_t lane) {
    return static_cast<double>(laneLeft) + static_cast<double>(lane * kLaneSpacing);
  };
  const auto rowY = [&](std::size_t row) {
    return static_cast<double>(kTop + static_cast<int>(row) * kRowHeight);
  };
  // Counts at least one lane, so that lanes - 1 does not wrap around for a diagram without any.
  // Such a diagram still gets a valid width.
  const std::size_t lanes = std::max<std::size_t>(diagram.lanes.size(), 1);
  // A full lane spacing to the right of the last lane leaves room for the labels of its marks and
  // of network lines.
  const double width = laneX(lanes - 1) + kLaneSpacing;
  const double bottom = rowY(diagram.rows.size()) + kRowHeight / 2.0;
  // The larger margin holds the two lines about the violation, at bottom + 26 and bottom + 46.
  const double height = bottom + (diagram.violation ? 64 : 24);

  std::string body;
  // Delivered arrows refer to this marker by the id head, so the two must change together. The tip
  // lies at 10 and the reference point at 9, which puts the tip just past the end of the line; the
  // marker turns with the line's direction.
  body +=
      element("defs", {},
              element("marker",
                      {{"id", "head"},
                       {"viewBox", "0 0 10 10"},
                       {"refX", "9"},
                       {"refY", "5"},
                       {"markerWidth", "7"},
                       {"markerHeight", "7"},
                       {"orient", "auto-start-reverse"}},
                      emptyElement("path", {{"d", "M0 0 L10 5 L0 10 z"}, {"fill", "#343a40"}}))) +
      "\n";
  body += emptyElement("rect", {{"width", "100%"}, {"height", "100%"}, {"fill", "#ffffff"}}) + "\n";
  body += textElement({{"x", "24"}, {"y", "28"}, {"font-size", "16"}, {"font-weight", "bold"}},
                      diagram.title) +
          "\n";
  // What the trace shows, on up to two lines.
  const std::string_view shows = diagram.shows;
  std::size_t split = shows.size();
  if (split > kShowsLineChars) {
    // Takes the last space at or before index 150, so the first line keeps whole words and at most
    // 150 bytes. Without such a space the text is split at the limit.
    split = shows.rfind(' ', kShowsLineChars);
    split = split == std::string_view::npos ? kShowsLineChars : split;
  }
  // The second line starts after the space at the split. When everything fits on the first line,
  // split + 1 is past the end, where substr would throw; min brings it back to the size and the
  // second line is empty.
  const std::array<std::string, 2> lines = {
      std::string(shows.substr(0, split)),
      cut(shows.substr(std::min(shows.size(), split + 1)), kShowsLineChars)};
  for (std::size_t line = 0; line < lines.size(); ++line) {
    if (!lines.at(line).empty()) {
      body += textElement({{"x", "24"}, {"y", std::to_string(48 + 16 * line)}, {"fill", "#495057"}},
                          lines.at(line)) +
              "\n";
    }
  }

  // The violation's band goes first, under everything else.
  if (diagram.violationRow) {
    // The band is one row high and centred on its row: for row 9, y is 382 and the band runs from
    // 367 to 397. Row 0 puts it behind the word "start".
    const double y = rowY(*diagram.violationRow);
    body += emptyElement("rect", {{"class", "violation"},
                                  {"x", "0"},
                                  {"y", number(y - kRowHeight / 2.0)},
                                  {"width", number(width)},
                                  {"height", number(kRowHeight)},
                                  {"fill", "#ffe3e3"}}) +
            "\n";
  }

  // Loops over the real lanes, not the count raised to one, so a diagram without lanes draws none.
  // The class sits on the group, giving one match per lane.
  for (std::size_t lane = 0; lane < diagram.lanes.size(); ++lane) {
    const std::string x = number(laneX(lane));
    body += element("g", {{"class", "lane"}},
                    textElement({{"x", x},
                                 {"y", number(kTop - 24)},
                                 {"text-anchor", "middle"},
                                 {"font-weight", "bold"}},
                                diagram.lanes[lane]) +
                        emptyElement("line", {{"x1", x},
                                              {"y1", number(kTop - 14)},
                                              {"x2", x},
                                              {"y2", number(bottom)},
                                              {"stroke", "#adb5bd"},
                                              {"stroke-width", "2"}})) +
            "\n";
  }

  // This row has no class step, so the number of elements with that class equals the number of
  // steps. Adding 4 to y lowers the baseline until the text looks centred on its row.
  std::string steps =
      "\n" + textElement({{"x", "24"}, {"y", number(rowY(0) + 4)}, {"fill", "#868e96"}}, "start") +
      "\n";
  for (std::size_t k = 0; k < diagram.rows.size(); ++k) {
    const TraceDiagram::Row& row = diagram.rows[k];
    Attributes attributes = {{"class", "step"}, {"x", "24"}, {"y", number(rowY(k + 1) + 4)}};
    if (!row.applied) {
      attributes.emplace_back("fill", "#adb5bd");
    }
    // The suffix is added after the cut, so a long step cannot push "(skipped)" out of sight. The
    // title keeps the whole step.
    steps += textElement(attributes,
                         std::to_string(k + 1) + "  " + cut(row.step, kMostStepChars) +
                             (row.applied ? "" : "  (skipped)"),
                         row.step) +
             "\n";
  }
  body +=
      element("g", {{"class", "steps"}, {"font-family", "DejaVu Sans Mono, monospace"}}, steps) +
      "\n";

  for (const TraceDiagram::Arrow& arrow : diagram.arrows) {
    const double x1 = laneX(arrow.fromLane);
    const double y1 = rowY(arrow.fromRow);
    double x2 = laneX(arrow.toLane);
    double y2 = rowY(arrow.toRow);
    if (!arrow.delivered) {  // a lost message stops short, where it was lost
      // The arrow ends at 60 percent of its way. From (322, 142) towards (512, 172) it stops at
      // (436, 160), and the cross and the label below use this shortened end.
      x2 = x1 + (x2 - x1) * 0.6;
      y2 = y1 + (y2 - y1) * 0.6;
    }
    Attributes line = {{"x1", number(x1)}, {"y1", number(y1)},    {"x2", number(x2)},
                       {"y2", number(y2)}, {"stroke", "#343a40"}, {"stroke-width", "1.5"}};
    // One attribute tells the two apart: a delivered message gets the arrowhead on a solid line, a
    // dropped one gets dashes and no head.
    line.emplace_back(arrow.delivered ? "marker-end" : "stroke-dasharray",
                      arrow.delivered ? "url(#head)" : "5 4");
    std::string content = element("title", {},
                                  escaped(diagram.lanes[arrow.fromLane] + ">" +
                                          diagram.lanes[arrow.toLane] + " " + arrow.label)) +
                          emptyElement("line", line);
    if (!arrow.delivered) {
      // Two strokes of a 10 px cross centred on the arrow's end: down to the right, then up to the
      // top right corner without drawing, and down to the left.
      content += emptyElement(
          "path", {{"d", "M" + number(x2 - 5) + " " + number(y2 - 5) + " l10 10 m0 -10 l-10 10"},
                   {"stroke", "#c92a2a"},
                   {"stroke-width", "2.5"}});
    }
    // The label sits above the arrow in the middle of the first gap between
    // lanes that it crosses, clear of the lanes; a mark's label sits above
    // and right of its mark, clear of the arrows that leave it.
    const double across = std::abs(x2 - x1);
    // A longer arrow has its label 95 px to the side of the sender's lane, whatever its length:
    // across 380 gives 0.25, and a dropped one cut to 228 gives about 0.42. An arrow with both
    // ends on one lane has across 0 and takes the first branch, which avoids a division by zero.
    const double along = across <= kLaneSpacing ? 0.5 : (kLaneSpacing / 2.0) / across;
    content += textElement(haloed({{"x", number(x1 + (x2 - x1) * along)},
                                   {"y", number(y1 + (y2 - y1) * along - 4)},
                                   {"text-anchor", "middle"},
                                   {"font-size", "10"},
                                   {"fill", "#343a40"}}),
                           cut(arrow.label, kMostLabelChars));
    body +=
        element("g", {{"class", arrow.delivered ? "arrow delivered" : "arrow dropped"}}, content) +
        "\n";
  }

  for (const TraceDiagram::Mark& mark : diagram.marks) {
    const MarkStyle style = styleOf(mark.kind);
    const double y = rowY(mark.row);
    const std::string colour(style.colour);
    std::string content = element("title", {}, escaped(mark.label));
    // The line reaches 30 px beyond the first and last lanes and its label stands to the right of
    // it; mark.lane is not read.
    if (mark.kind == TraceDiagram::mkNetwork) {
      const double right = laneX(lanes - 1) + 30;
      content += emptyElement("line", {{"x1", number(laneX(0) - 30)},
                                       {"y1", number(y)},
                                       {"x2", number(right)},
                                       {"y2", number(y)},
                                       {"stroke", colour},
                                       {"stroke-width", "2"},
                                       {"stroke-dasharray", "8 4"}}) +
                 textElement({{"x", number(right + 6)}, {"y", number(y + 4)}, {"fill", colour}},
                             cut(mark.label, kMostLabelChars));
    } else {
      const double x = laneX(mark.lane);
      content +=
          markShape(mark.kind, x, y, style.colour) + textElement(haloed({{"x", number(x + 9)},
                                                                         {"y", number(y - 7)},
                                                                         {"font-size", "11"},
                                                                         {"fill", colour}}),
                                                                 cut(mark.label, kMostLabelChars));
    }
    body += element("g", {{"class", "mark " + std::string(style.name)}}, content) + "\n";
  }

  // The text depends on violation and the band on violationRow, so either can appear without the
  // other. Both carry the class violation.
  if (diagram.violation) {
    // Row 0 and a missing row both read "before any step", since neither names a step.
    const std::string where = diagram.violationRow && *diagram.violationRow > 0
                                  ? " at step " + std::to_string(*diagram.violationRow)
                                  : std::string(" before any step");
    body +=
        element("g", {{"class", "violation"}},
                textElement({{"x", "24"},
                             {"y", number(bottom + 26)},
                             {"font-weight", "bold"},
                             {"fill", "#c92a2a"}},
                            "violated: " + diagram.violation->invariant + where) +
                    textElement({{"x", "24"}, {"y", number(bottom + 46)}, {"fill", "#c92a2a"}},
                                cut(diagram.violation->detail, 170), diagram.violation->detail)) +
        "\n";
  }

  // The XML declaration must be the very first thing in the document, so nothing may be written
  // before it. The viewBox equals the width and height, which makes one unit one pixel at the
  // natural size.
  return R"(<?xml version="1.0" encoding="UTF-8"?>)"
         "\n" +
         element("svg",
                 {{"xmlns", "http://www.w3.org/2000/svg"},
                  {"width", number(width)},
                  {"height", number(height)},
                  {"viewBox", "0 0 " + number(width) + " " + number(height)},
                  {"font-family", "DejaVu Sans, Helvetica, Arial, sans-serif"},
                  {"font-size", "12"}},
                 "\n" + body) +
         "\n";
}

}  // namespace explore
