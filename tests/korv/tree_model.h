// The model the randomized runs check a file against: a map of the
// hierarchy, flattened to the leaf stream the tree must hold, and the
// environment numbers that lengthen or narrow a run.
#ifndef QB_TESTS_KORV_TREE_MODEL_H
#define QB_TESTS_KORV_TREE_MODEL_H

#include <stdio.h>
#include <stdlib.h>

#include <map>
#include <string>
#include <vector>

#include "tests/korv/tree_fixture.h"

namespace qbtree {

struct Node {
  bool sub = false;
  Bytes data;
  std::map<std::string, Node> kids;  // std::string orders bytes as unsigned, shorter first
};

inline std::string S(const Bytes& b) { return std::string(b.begin(), b.end()); }
inline Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The leaf stream of n's contents, at the given depth.
inline void Flatten(const Node& n, int depth, std::vector<StreamItem>& out) {
  for (const auto& [key, kid] : n.kids) {
    if (kid.sub) {
      out.push_back({depth, kKindDown, B(key), {}, false});
      Flatten(kid, depth + 1, out);
      out.push_back({depth, kKindUp, {}, {}, false});
    } else {
      out.push_back({depth, kKindRecord, B(key), kid.data, false});
    }
  }
}

// A path for a failure message: [01 02][7F].
inline std::string ShowPath(const Path& p) {
  std::string out;
  for (const Bytes& c : p) {
    out += '[';
    for (size_t i = 0; i < c.size(); ++i) {
      char hex[4];
      snprintf(hex, sizeof hex, i ? " %02X" : "%02X", c[i]);
      out += hex;
    }
    out += ']';
  }
  return out;
}

inline uint64_t EnvNumber(const char* name, uint64_t fallback) {
  const char* v = getenv(name);
  return v && *v ? strtoull(v, nullptr, 10) : fallback;
}

}  // namespace qbtree

#endif
