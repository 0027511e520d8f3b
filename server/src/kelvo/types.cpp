/*
 * Writes the job payload's parameter values as JSON and reads the statistics record's numeric
 * members leniently. parseFloat accepts a JSON number or a string holding a decimal number and
 * gives 0 for anything else. The Parse helpers cut that value to a whole 64-bit count, saturating
 * at the ends of the range.
 */
#include "kelvo/types.h"

#include <cmath>
#include <limits>

#include "base/text.h"

namespace kelvo {

using json::Node;
using json::Writer;

void writeJson(Writer& w, const ParamValue& v) {
  switch (v.kind) {
    case ParamValue::Kind::Int:
      w.integer(v.i);
      break;
    case ParamValue::Kind::Real:
      w.real(v.r);
      break;
    case ParamValue::Kind::Text:
      w.string(v.s);
      break;
    case ParamValue::Kind::Bool:
      w.boolean(v.b);
      break;
  }
}

double parseFloat(const json::Raw& raw) {
  if (!raw.present()) return 0;
  const Node& n = *raw.node;
  double v = 0;
  switch (n.kind()) {
    case Node::Kind::Number:
      return n.asDouble(v) ? v : 0;
    case Node::Kind::String:
      // A string such as "2.5" gives 2.5, and text that does not parse gives 0.
      return base::text::parseDouble(n.text(), v) ? v : 0;
    default:
      return 0;  // null, flags, lists and objects carry no number
  }
}

namespace {

// The whole part of a real, saturated at the ends of the 64-bit range.
std::int64_t wholePart(double v) {
  double t = std::trunc(v);
  // The literal rounds to 2^63, so a value at or above it would overflow the cast. For example,
  // 1e19 gives the maximum.
  if (t >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (t <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(t);
}

}  // namespace

std::int64_t ParseCount(const ModelStatus& s) {
  return wholePart(parseFloat(s.Count));
}
std::int64_t ParseQueued(const ModelStatus& s) {
  return wholePart(parseFloat(s.Queued));
}
double ParseETA(const ModelStatus& s) {
  return parseFloat(s.Eta);
}

}  // namespace kelvo
