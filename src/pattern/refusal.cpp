// Rendering of refused expressions. Columns count code points, not bytes.
#include "pattern/refusal.h"

#include <algorithm>
#include <string_view>
#include <vector>

namespace tarnwell::pattern {
namespace {

// Turns a refused expression into the text a reader sees. `describe_refusal` cuts the expression
// into lines, has `point_at` convert each span from code point indices to lines and columns, and
// puts carets under spans that stay on one line; spans that cross lines are put into words below
// the listing. `render_refusal` frames that description, and `refusal_error` wraps the framed text
// in a StoreError.
struct Point {
  std::size_t line;    // from 1
  std::size_t column;  // from 1, in code points
};

struct LineSpan {
  Point start;
  Point end;
};

// Code point boundaries of valid UTF-8 text: the byte offset of every code point.
std::vector<std::size_t> code_point_offsets(std::string_view text) {
  // Continuation bytes (10xxxxxx) are skipped, so the bytes 61 C3 A9 give offsets 0 and 1.
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) offsets.push_back(i);
  }
  return offsets;
}

Point point_at(std::string_view text, const std::vector<std::size_t>& offsets, std::size_t index) {
  Point p{1, 1};
  const std::size_t n = std::min(index, offsets.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (text[offsets[i]] == '\n') {
      ++p.line;
      p.column = 1;
    } else {
      ++p.column;
    }
  }
  return p;
}

std::string tildes() { return std::string(79, '~'); }

}  // namespace

std::string describe_refusal(const Refusal& refusal) {
  if (refusal.kind == Refusal::Kind::CompiledTooBig) {
    return "CompiledTooBig(" + std::to_string(kCompiledSizeLimit) + ")";
  }
  const std::string_view text = refusal.expression;
  const std::vector<std::size_t> offsets = code_point_offsets(text);

  // Lines as shown: split at line feeds, a carriage return before a line feed dropped, and
  // no empty line after a final line feed.
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t lf = text.find('\n', start);
    std::string_view line = text.substr(start, lf == std::string_view::npos ? lf : lf - start);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  const bool multi = text.find('\n') != std::string_view::npos;
  // A final line feed opens one more line for numbering, though `lines` has no entry for it: "a\n"
  // has one shown line and a count of 2, so numbers are printed.
  std::size_t line_count = lines.size() + (!text.empty() && text.back() == '\n' ? 1 : 0);
  const std::size_t width = line_count <= 1 ? 0 : std::to_string(line_count).size();
  // Matches the prefix written before each line, the number plus ": " or four spaces, so that
  // carets start under the first column.
  const std::size_t padding = width == 0 ? 4 : 2 + width;

  std::vector<std::vector<LineSpan>> by_line(line_count);
  std::vector<LineSpan> multi_line;
  std::vector<SourceSpan> spans{refusal.span};
  if (refusal.aux) spans.push_back(*refusal.aux);
  // The carets of a line are written left to right in one pass, which needs the spans ordered by
  // start.
  std::sort(spans.begin(), spans.end(), [](const SourceSpan& a, const SourceSpan& b) {
    return a.start != b.start ? a.start < b.start : a.end < b.end;
  });
  for (const SourceSpan& s : spans) {
    LineSpan ls{point_at(text, offsets, s.start), point_at(text, offsets, s.end)};
    if (ls.start.line == ls.end.line) {
      if (ls.start.line - 1 < by_line.size()) by_line[ls.start.line - 1].push_back(ls);
    } else {
      multi_line.push_back(ls);
    }
  }

  std::string notated;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (width > 0) {
      const std::string number = std::to_string(i + 1);
      notated.append(width - number.size(), ' ');
      notated += number;
      notated += ": ";
    } else {
      notated += "    ";
    }
    notated += lines[i];
    notated += '\n';
    if (i < by_line.size() && !by_line[i].empty()) {
      std::string notes(padding, ' ');
      std::size_t pos = 0;
      for (const LineSpan& s : by_line[i]) {
        // `pos` counts the columns already filled after the padding. A span from column 3 to 5 on
        // a fresh row adds two spaces and two carets, leaving `pos` at 4. An empty span still gets
        // one caret.
        for (; pos + 1 < s.start.column; ++pos) notes += ' ';
        const std::size_t len = s.end.column > s.start.column ? s.end.column - s.start.column : 0;
        notes.append(std::max<std::size_t>(1, len), '^');
        pos += std::max<std::size_t>(1, len);
      }
      notated += notes;
      notated += '\n';
    }
  }

  std::string out = "regex parse error:\n";
  if (multi) {
    out += tildes() + "\n";
    out += notated;
    out += tildes() + "\n";
    for (std::size_t i = 0; i < multi_line.size(); ++i) {
      const LineSpan& s = multi_line[i];
      if (i > 0) out += '\n';
      // The end of a span is exclusive, so the last column named is one less.
      out += "on line " + std::to_string(s.start.line) + " (column " +
             std::to_string(s.start.column) + ") through line " + std::to_string(s.end.line) +
             " (column " + std::to_string(s.end.column - 1) + ")";
    }
    if (!multi_line.empty()) out += '\n';
  } else {
    out += notated;
  }
  out += "error: " + refusal.reason;
  return out;
}

std::string render_refusal(const Refusal& refusal) {
  if (refusal.kind == Refusal::Kind::CompiledTooBig) return describe_refusal(refusal);
  return "Syntax(\n" + tildes() + "\n" + describe_refusal(refusal) + "\n" + tildes() + "\n)";
}

StoreError refusal_error(const Refusal& refusal) { return from_reason(render_refusal(refusal)); }

}  // namespace tarnwell::pattern
