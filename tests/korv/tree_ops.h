// Record operations driven through the tree's internal interface, as the
// record calls will drive it: store (replacing), delete and read by key path.
// Shared by the tree tests and the fuzz target.
#ifndef QB_TESTS_KORV_TREE_OPS_H
#define QB_TESTS_KORV_TREE_OPS_H

#include <string.h>

#include <vector>

#include "korv/tree/tree.h"

namespace qbtree {

using Bytes = std::vector<uint8_t>;
using Path = std::vector<Bytes>;  // components

// A key path buffer from components.
inline void MakePath(const Path& components, uint8_t* out) {
  memset(out, 0, kPathBufferSize);
  for (const Bytes& c : components) {
    out[1 + out[0]] = static_cast<uint8_t>(c.size());
    if (!c.empty()) memcpy(out + 2 + out[0], c.data(), c.size());
    out[0] = static_cast<uint8_t>(out[0] + c.size() + 1);
  }
}

// Stores a record (or, with subLevel, an empty sub-level) at the path,
// creating missing sub-levels and replacing what is there; counted data
// when `counted`, else prefixed (at most 255 bytes). kNotFound when a record
// stands where a sub-level is needed.
inline TreeResult TreePutResult(FileRec* file, const Path& path, const Bytes& data, bool counted = true,
                                bool subLevel = false) {
  uint8_t buffer[kPathBufferSize];
  MakePath(path, buffer);
  ScanRecord s;
  PathWalker w;
  TREE_TRY(TreeOpenScan(&s, file, 1, 1));
  TreeResult found = Descend(0, &s, buffer, &w);
  if (found == TreeResult::kOk) {
    MakePath(path, buffer);
    TREE_TRY(TreeOpenScan(&s, file, 1, 1));
    TREE_TRY(Descend(kTreeDescendHighest, &s, buffer, &w));
    MakePath(path, buffer);
    TREE_TRY(DeleteEverywhere(&s, buffer));
  } else if (found != TreeResult::kNotFound) {
    return found;
  }
  if (s.stoppedOnRecord) return TreeResult::kNotFound;
  Bytes prefixed;
  const uint8_t* bytes = data.data();
  if (!counted) {
    prefixed.push_back(static_cast<uint8_t>(data.size()));
    prefixed.insert(prefixed.end(), data.begin(), data.end());
    bytes = prefixed.data();
  }
  s.nextOffset = s.itemStart;
  s.longData = counted ? 1 : 0;
  for (;;) {
    bool last = w.more == 0;
    if (last && subLevel) w.more = 1;
    TREE_TRY(EncodeAndInsert(&s, &w, bytes, static_cast<uint16_t>(data.size())));
    if (last) break;
    if (!NextComponent(buffer, &w)) break;
  }
  return TreeResult::kOk;
}

inline bool TreePut(FileRec* file, const Path& path, const Bytes& data, bool counted = true,
                    bool subLevel = false) {
  return TreePutResult(file, path, data, counted, subLevel) == TreeResult::kOk;
}

inline TreeResult TreeDeleteResult(FileRec* file, const Path& path) {
  uint8_t buffer[kPathBufferSize];
  MakePath(path, buffer);
  ScanRecord s;
  PathWalker w;
  TREE_TRY(TreeOpenScan(&s, file, 1, 1));
  TREE_TRY(Descend(kTreeDescendHighest, &s, buffer, &w));
  MakePath(path, buffer);
  return DeleteEverywhere(&s, buffer);
}

inline bool TreeDelete(FileRec* file, const Path& path) { return TreeDeleteResult(file, path) == TreeResult::kOk; }

// The data of the record at the path (search to the leaves).
inline bool TreeGet(FileRec* file, const Path& path, Bytes* data) {
  uint8_t buffer[kPathBufferSize];
  MakePath(path, buffer);
  ScanRecord s;
  PathWalker w;
  if (TreeOpenScan(&s, file, 1, 1) != TreeResult::kOk) return false;
  if (Descend(0, &s, buffer, &w) != TreeResult::kOk) return false;
  if (data) data->assign(s.buffer->data + s.dataStart - 1, s.buffer->data + s.dataStart - 1 + s.dataSize);
  return true;
}

}  // namespace qbtree

#endif
