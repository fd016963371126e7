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

#include "tools/tla_explore/trace_diagram.h"

namespace explore {
namespace {

constexpr int kTop = 112;  // the lane names' baseline sits above this
constexpr int kRowHeight = 30;
constexpr int kLaneSpacing = 190;
constexpr int kCharWidth = 7;  // of the 12 px monospace step column
constexpr std::size_t kMostStepChars = 64;
constexpr std::size_t kMostLabelChars = 40;
constexpr std::size_t kShowsLineChars = 150;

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

std::string cut(std::string_view text, std::size_t most) {
  return text.size() <= most ? std::string(text) : std::string(text.substr(0, most - 1)) + "~";
}

std::string number(double value) {
  std::array<char, 32> text{};
  std::snprintf(text.data(), text.size(), "%.1f", value);
  return text.data();
}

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
    case TraceDiagram::mkEvent:
      break;
  }
  return {"event", "#495057"};
}

// The shape of a mark: a square for a time-out, a diamond for a restart, a
// circle for the others.
std::string markShape(TraceDiagram::MarkKind kind, double x, double y, std::string_view colour) {
  const std::string fill = " fill=\"" + std::string(colour) + "\"";
  switch (kind) {
    case TraceDiagram::mkTimeout:
      return "<rect x=\"" + number(x - 5) + "\" y=\"" + number(y - 5) +
             "\" width=\"10\" height=\"10\"" + fill + "/>";
    case TraceDiagram::mkRestart:
      return "<path d=\"M" + number(x) + " " + number(y - 7) + " l7 7 l-7 7 l-7 -7 z\"" + fill +
             "/>";
    default:
      return "<circle cx=\"" + number(x) + "\" cy=\"" + number(y) + "\" r=\"5\"" + fill + "/>";
  }
}

}  // namespace

std::string renderSvg(const TraceDiagram& diagram) {
  std::size_t stepChars = 8;
  for (const TraceDiagram::Row& row : diagram.rows) {
    stepChars = std::max(stepChars, std::min(row.step.size(), kMostStepChars) + 4);
  }
  const int laneLeft = 24 + static_cast<int>(stepChars) * kCharWidth + 60;
  const auto laneX = [&](std::size_t lane) {
    return static_cast<double>(laneLeft) + static_cast<double>(lane * kLaneSpacing);
  };
  const auto rowY = [&](std::size_t row) {
    return static_cast<double>(kTop + static_cast<int>(row) * kRowHeight);
  };
  const std::size_t lanes = std::max<std::size_t>(diagram.lanes.size(), 1);
  const double width = laneX(lanes - 1) + kLaneSpacing;
  const double bottom = rowY(diagram.rows.size()) + kRowHeight / 2.0;
  const double height = bottom + (diagram.violation ? 64 : 24);

  std::string svg = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + number(width) + "\" height=\"" +
         number(height) + "\" viewBox=\"0 0 " + number(width) + " " + number(height) +
         "\" font-family=\"DejaVu Sans, Helvetica, Arial, sans-serif\" font-size=\"12\">\n";
  svg += R"(<defs><marker id="head" viewBox="0 0 10 10" refX="9" refY="5" markerWidth="7" )"
         R"(markerHeight="7" orient="auto-start-reverse"><path d="M0 0 L10 5 L0 10 z" )"
         R"(fill="#343a40"/></marker></defs>)"
         "\n";
  svg += "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
  svg += "<text x=\"24\" y=\"28\" font-size=\"16\" font-weight=\"bold\">" + escaped(diagram.title) +
         "</text>\n";
  // What the trace shows, on up to two lines.
  const std::string_view shows = diagram.shows;
  std::size_t split = shows.size();
  if (split > kShowsLineChars) {
    split = shows.rfind(' ', kShowsLineChars);
    split = split == std::string_view::npos ? kShowsLineChars : split;
  }
  const std::string lines[] = {
      std::string(shows.substr(0, split)),
      cut(shows.substr(std::min(shows.size(), split + 1)), kShowsLineChars)};
  for (int line = 0; line < 2; ++line) {
    if (!lines[line].empty()) {
      svg += "<text x=\"24\" y=\"" + std::to_string(48 + 16 * line) + "\" fill=\"#495057\">" +
             escaped(lines[line]) + "</text>\n";
    }
  }

  // The violation's band goes first, under everything else.
  if (diagram.violationRow) {
    const double y = rowY(*diagram.violationRow);
    svg += "<rect class=\"violation\" x=\"0\" y=\"" + number(y - kRowHeight / 2.0) + "\" width=\"" +
           number(width) + "\" height=\"" + number(kRowHeight) + "\" fill=\"#ffe3e3\"/>\n";
  }

  for (std::size_t lane = 0; lane < diagram.lanes.size(); ++lane) {
    const double x = laneX(lane);
    svg += "<g class=\"lane\"><text x=\"" + number(x) + "\" y=\"" + number(kTop - 24) +
           "\" text-anchor=\"middle\" font-weight=\"bold\">" + escaped(diagram.lanes[lane]) +
           "</text><line x1=\"" + number(x) + "\" y1=\"" + number(kTop - 14) + "\" x2=\"" +
           number(x) + "\" y2=\"" + number(bottom) +
           "\" stroke=\"#adb5bd\" stroke-width=\"2\"/></g>\n";
  }

  svg += "<g class=\"steps\" font-family=\"DejaVu Sans Mono, monospace\">\n";
  svg += "<text x=\"24\" y=\"" + number(rowY(0) + 4) + "\" fill=\"#868e96\">start</text>\n";
  for (std::size_t k = 0; k < diagram.rows.size(); ++k) {
    const TraceDiagram::Row& row = diagram.rows[k];
    const std::string text = std::to_string(k + 1) + "  " + cut(row.step, kMostStepChars) +
                             (row.applied ? "" : "  (skipped)");
    svg += "<text class=\"step\" x=\"24\" y=\"" + number(rowY(k + 1) + 4) + "\"" +
           (row.applied ? "" : " fill=\"#adb5bd\"") + ">" + escaped(text) + "<title>" +
           escaped(row.step) + "</title></text>\n";
  }
  svg += "</g>\n";

  for (const TraceDiagram::Arrow& arrow : diagram.arrows) {
    const double x1 = laneX(arrow.fromLane);
    const double y1 = rowY(arrow.fromRow);
    double x2 = laneX(arrow.toLane);
    double y2 = rowY(arrow.toRow);
    if (!arrow.delivered) {  // a lost message stops short, where it was lost
      x2 = x1 + (x2 - x1) * 0.6;
      y2 = y1 + (y2 - y1) * 0.6;
    }
    svg += std::string("<g class=\"arrow ") + (arrow.delivered ? "delivered" : "dropped") +
           "\"><title>" +
           escaped(diagram.lanes[arrow.fromLane] + ">" + diagram.lanes[arrow.toLane] + " " +
                   arrow.label) +
           "</title><line x1=\"" + number(x1) + "\" y1=\"" + number(y1) + "\" x2=\"" + number(x2) +
           "\" y2=\"" + number(y2) + "\" stroke=\"#343a40\" stroke-width=\"1.5\"" +
           (arrow.delivered ? " marker-end=\"url(#head)\"" : " stroke-dasharray=\"5 4\"") + "/>";
    if (!arrow.delivered) {
      svg += "<path d=\"M" + number(x2 - 5) + " " + number(y2 - 5) + " l10 10 m0 -10 l-10 10\"" +
             " stroke=\"#c92a2a\" stroke-width=\"2.5\"/>";
    }
    // The label sits above the arrow in the middle of the first gap between
    // lanes that it crosses, clear of the lanes; a mark's label sits above
    // and right of its mark, clear of the arrows that leave it.
    const double across = std::abs(x2 - x1);
    const double along = across <= kLaneSpacing ? 0.5 : (kLaneSpacing / 2.0) / across;
    const double lx = x1 + (x2 - x1) * along;
    const double ly = y1 + (y2 - y1) * along - 4;
    svg += "<text x=\"" + number(lx) + "\" y=\"" + number(ly) +
           "\" text-anchor=\"middle\" font-size=\"10\" fill=\"#343a40\" stroke=\"#ffffff\" "
           "stroke-width=\"3\" paint-order=\"stroke\">" +
           escaped(cut(arrow.label, kMostLabelChars)) + "</text></g>\n";
  }

  for (const TraceDiagram::Mark& mark : diagram.marks) {
    const MarkStyle style = styleOf(mark.kind);
    const double y = rowY(mark.row);
    svg += "<g class=\"mark " + std::string(style.name) + "\"><title>" + escaped(mark.label) +
           "</title>";
    if (mark.kind == TraceDiagram::mkNetwork) {
      svg += "<line x1=\"" + number(laneX(0) - 30) + "\" y1=\"" + number(y) + "\" x2=\"" +
             number(laneX(lanes - 1) + 30) + "\" y2=\"" + number(y) + "\" stroke=\"" +
             std::string(style.colour) + "\" stroke-width=\"2\" stroke-dasharray=\"8 4\"/>" +
             "<text x=\"" + number(laneX(lanes - 1) + 36) + "\" y=\"" + number(y + 4) +
             "\" fill=\"" + std::string(style.colour) + "\">" +
             escaped(cut(mark.label, kMostLabelChars)) + "</text></g>\n";
      continue;
    }
    const double x = laneX(mark.lane);
    svg += markShape(mark.kind, x, y, style.colour) + "<text x=\"" + number(x + 9) + "\" y=\"" +
           number(y - 7) + "\" font-size=\"11\" fill=\"" + std::string(style.colour) +
           "\" stroke=\"#ffffff\" stroke-width=\"3\" paint-order=\"stroke\">" +
           escaped(cut(mark.label, kMostLabelChars)) + "</text></g>\n";
  }

  if (diagram.violation) {
    const std::string text = "violated: " + diagram.violation->invariant;
    svg += "<g class=\"violation\"><text x=\"24\" y=\"" + number(bottom + 26) +
           "\" font-weight=\"bold\" fill=\"#c92a2a\">" + escaped(text) +
           (diagram.violationRow && *diagram.violationRow > 0
                ? " at step " + std::to_string(*diagram.violationRow)
                : std::string(" before any step")) +
           "</text><text x=\"24\" y=\"" + number(bottom + 46) + "\" fill=\"#c92a2a\">" +
           escaped(cut(diagram.violation->detail, 170)) + "<title>" +
           escaped(diagram.violation->detail) + "</title></text></g>\n";
  }
  svg += "</svg>\n";
  return svg;
}

}  // namespace explore
