// The bind journal (bind/bind_journal.h): writing it, rolling a bind back
// from it, and the commit that removes it.
#include "bind/bind_journal.h"

#include <string.h>

#include <vector>

#include "cache/journal.h"
#include "common/byte_order.h"

namespace {

const char kMagic[8] = {'Q', 'B', 'B', 'I', 'N', 'D', 'J', '1'};
const char kJournalName[] = "QBBIND-journal";
const char kDoneSuffix[] = "-done";

OSErr SyncDirectory(const FileSpec* spec) { return SyncsOn() ? OSFlushDirectory(spec) : 0; }

// Syncs the journal's folder and every other folder a database file of the
// bind lies in, each once (a solution's files mostly share one).
OSErr SyncFolders(const FileSpec* journal, const BindJournalFile* files, int fileCount) {
  OSErr err = SyncDirectory(journal);
  for (int i = 0; i < fileCount && err == 0; ++i) {
    bool seen = strcmp(files[i].before.directory, journal->directory) == 0;
    for (int k = 0; k < i && !seen; ++k) seen = strcmp(files[k].before.directory, files[i].before.directory) == 0;
    if (!seen) err = SyncDirectory(&files[i].before);
  }
  return err;
}

void PutName(std::vector<uint8_t>* out, const uint8_t* name) {
  out->insert(out->end(), name, name + 1 + name[0]);
}

// Reads a length-prefixed name at *at; false when it runs past the end.
bool TakeName(const std::vector<uint8_t>& in, size_t* at, uint8_t* name) {
  if (*at >= in.size() || *at + 1 + in[*at] > in.size()) return false;
  memcpy(name, &in[*at], (size_t)in[*at] + 1);
  *at += (size_t)in[*at] + 1;
  return true;
}

FileSpec Named(const FileSpec& folder, const uint8_t* name) {
  FileSpec spec = folder;
  memcpy(spec.name, name, (size_t)name[0] + 1);
  return spec;
}

struct Contents {
  std::vector<BindJournalFile> files;
  std::vector<BindJournalRuntime> runtime;
};

// Reads and checks the journal: false when it is torn (or cannot be read).
bool ReadJournal(const FileSpec* journal, Contents* out) {
  FileSpec spec = *journal;
  uint32_t size = 0;
  if (OSGetFileSize(&spec, &size) != 0 || size < 8 + 4 + 2 + 1 + 4 || size > (1u << 24)) return false;
  OSHandle handle = kOSNoFile;
  uint8_t flag = 0;
  if (OSOpen(&spec, &handle, kOSModeShared, &flag) != 0) return false;
  std::vector<uint8_t> in(size);
  uint32_t count = size;
  OSErr err = OSRead(handle, in.data(), &count, 0);
  OSClose(handle);
  if (err != 0 || count != size || memcmp(in.data(), kMagic, 8) != 0) return false;
  uint32_t nonce = GetBE32(&in[8]);
  if (GetBE32(&in[size - 4]) != JournalCheckSum(nonce, in.data(), size - 4)) return false;
  in.resize(size - 4);
  size_t at = 12;
  uint32_t files = GetBE16(&in[at]);
  at += 2;
  for (uint32_t i = 0; i < files; ++i) {
    BindJournalFile f;
    memset(&f, 0, sizeof f);
    if (at + 2 > in.size()) return false;
    uint32_t d = GetBE16(&in[at]);
    at += 2;
    if (d >= kOSDirectorySize || at + d > in.size()) return false;
    memcpy(f.before.directory, &in[at], d);
    at += d;
    if (!TakeName(in, &at, f.before.name) || !TakeName(in, &at, f.after)) return false;
    out->files.push_back(f);
  }
  if (at >= in.size()) return false;
  uint32_t runtime = in[at++];
  for (uint32_t r = 0; r < runtime; ++r) {
    BindJournalRuntime rt;
    memset(&rt, 0, sizeof rt);
    if (!TakeName(in, &at, rt.name) || at >= in.size()) return false;
    rt.existed = in[at++];
    if (!TakeName(in, &at, rt.aside)) return false;
    out->runtime.push_back(rt);
  }
  return at == in.size();
}

bool Exists(FileSpec spec) { return OSExists(&spec) != 0; }

// The runtime file goes, and what was there before comes back.
bool RestoreRuntime(const FileSpec& folder, const BindJournalRuntime& rt) {
  FileSpec spec = Named(folder, rt.name);
  FileSpec aside = Named(folder, rt.aside);
  bool waiting = rt.existed && rt.aside[0] && Exists(aside);
  // A file of the name that was there before and was never moved aside is
  // the user's own and stays.
  if (rt.existed && !waiting) return true;
  if (Exists(spec) && OSDelete(&spec) != 0) return false;
  return !waiting || OSRename(&aside, rt.name) == 0;
}

// The database file gets its old name back and is rolled back from its journal.
bool RestoreDatabase(const BindJournalFile& f) {
  FileSpec before = f.before;
  if (f.after[0]) {
    FileSpec after = Named(f.before, f.after);
    if (!Exists(before) && Exists(after) && OSRename(&after, f.before.name) != 0) return false;
  }
  OSErr err = RecoverJournal(&before);
  return err >= 0 && err <= 2;
}

// The name the journal has once the bind committed.
FileSpec DoneSpec(const FileSpec* journal) {
  FileSpec done = *journal;
  size_t length = journal->name[0];
  memcpy(done.name + 1 + length, kDoneSuffix, sizeof kDoneSuffix - 1);
  done.name[0] = (uint8_t)(length + sizeof kDoneSuffix - 1);
  return done;
}

// After the commit point: the journals of the database files and the
// runtime files moved aside go, then the journal.
void Tidy(const FileSpec* journal, const FileSpec* done, const BindJournalFile* files, int fileCount,
          const BindJournalRuntime* runtime, int runtimeCount) {
  for (int i = 0; i < fileCount; ++i) (void)EndJournal(&files[i].before);
  for (int r = 0; r < runtimeCount; ++r) {
    if (!runtime[r].existed || !runtime[r].aside[0]) continue;
    FileSpec aside = Named(*journal, runtime[r].aside);
    (void)OSDelete(&aside);
  }
  FileSpec spec = *done;
  (void)OSDelete(&spec);
  (void)SyncDirectory(journal);
}

}  // namespace

extern "C" void BindJournalSpec(const FileSpec* folder, FileSpec* journal) {
  *journal = *folder;
  size_t length = sizeof kJournalName - 1;
  journal->name[0] = (uint8_t)length;
  memcpy(journal->name + 1, kJournalName, length);
}

extern "C" OSErr WriteBindJournal(const FileSpec* journal, const BindJournalFile* files, int fileCount,
                                  const BindJournalRuntime* runtime, int runtimeCount) {
  if (fileCount < 0 || fileCount > kBindJournalMaxFiles || runtimeCount < 0 || runtimeCount > 255) {
    return OSErrGeneral;
  }
  std::vector<uint8_t> out(kMagic, kMagic + 8);
  uint32_t nonce = JournalNonce();
  out.resize(14);
  PutBE32(&out[8], nonce);
  PutBE16(&out[12], (uint16_t)fileCount);
  for (int i = 0; i < fileCount; ++i) {
    size_t d = strlen(files[i].before.directory);
    uint8_t length[2];
    PutBE16(length, (uint16_t)d);
    out.insert(out.end(), length, length + 2);
    out.insert(out.end(), files[i].before.directory, files[i].before.directory + d);
    PutName(&out, files[i].before.name);
    PutName(&out, files[i].after);
  }
  out.push_back((uint8_t)runtimeCount);
  for (int r = 0; r < runtimeCount; ++r) {
    PutName(&out, runtime[r].name);
    out.push_back(runtime[r].existed ? 1 : 0);
    PutName(&out, runtime[r].aside);
  }
  uint8_t sum[4];
  PutBE32(sum, JournalCheckSum(nonce, out.data(), (uint32_t)out.size()));
  out.insert(out.end(), sum, sum + 4);

  FileSpec spec = *journal;
  OSErr err = OSCreate(&spec, 0);
  OSHandle handle = kOSNoFile;
  uint8_t flag = 0;
  if (err == 0) err = OSOpen(&spec, &handle, kOSModeReadWrite, &flag);
  if (err == 0) {
    err = OSWrite(handle, out.data(), (uint32_t)out.size(), 0);
    if (err == 0 && SyncsOn()) err = OSFlush(handle);
    OSClose(handle);
  }
  if (err == 0) err = SyncDirectory(&spec);
  if (err != 0) OSDelete(&spec);
  return err;
}

extern "C" BindRecovery RollBackBind(const FileSpec* journal, FileSpec* failedFile) {
  FileSpec spec = *journal;
  FileSpec done = DoneSpec(journal);
  if (Exists(done)) {
    Contents committed;
    if (ReadJournal(&done, &committed)) {
      Tidy(journal, &done, committed.files.data(), (int)committed.files.size(), committed.runtime.data(),
           (int)committed.runtime.size());
    } else {
      (void)OSDelete(&done);
    }
    if (!Exists(spec)) return kBindRecoveryFinished;
  }
  if (!Exists(spec)) return kBindRecoveryNone;
  Contents contents;
  if (!ReadJournal(journal, &contents)) {
    return OSDelete(&spec) == 0 ? kBindRecoveryTorn : kBindRecoveryFailed;
  }
  bool ok = true;
  for (const BindJournalRuntime& rt : contents.runtime) {
    if (!RestoreRuntime(*journal, rt)) {
      ok = false;
      if (failedFile) *failedFile = Named(*journal, rt.name);
    }
  }
  for (size_t i = contents.files.size(); i-- > 0;) {
    if (!RestoreDatabase(contents.files[i])) {
      ok = false;
      if (failedFile) *failedFile = contents.files[i].before;
    }
  }
  if (!ok) return kBindRecoveryFailed;
  (void)SyncFolders(journal, contents.files.data(), (int)contents.files.size());
  // The journal goes last: until now every step can be done again.
  if (OSDelete(&spec) != 0) return kBindRecoveryFailed;
  (void)SyncDirectory(journal);
  return kBindRecoveryDone;
}

extern "C" OSErr CommitBind(const FileSpec* journal, const BindJournalFile* files, int fileCount,
                            const BindJournalRuntime* runtime, int runtimeCount) {
  if (OSErr err = SyncFolders(journal, files, fileCount)) return err;
  FileSpec spec = *journal;
  FileSpec done = DoneSpec(journal);
  if (Exists(done)) (void)OSDelete(&done);
  uint8_t doneName[256];
  memcpy(doneName, done.name, (size_t)done.name[0] + 1);
  if (OSErr err = OSRename(&spec, doneName)) return err;
  (void)SyncDirectory(journal);
  // Committed: a database file's journal left here names a super-journal
  // that is gone, and is never applied. What is left is tidying.
  Tidy(journal, &done, files, fileCount, runtime, runtimeCount);
  return 0;
}
