// The journal's SQLite file: its schema, its opening, and the recovery of
// a damaged one, which never stops the gateway: a torn or garbled tail is
// cut at the last good record, a file that cannot be read at all is moved
// aside and a new one begun. Used by the store's thread alone.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace gateway::store {

class JournalFile {
 public:
  // What the opening found and did, for the log and the counts.
  struct Opening {
    uint64_t lost = 0;         // records cut off or unreadable
    bool lostAtLeast = false;  // the damage hid how many more
    std::string movedAside;    // where an unreadable file went
  };
  // Null, with `why`, only when no journal can be made at `path`.
  static std::unique_ptr<JournalFile> Open(const std::string& path,
                                           Opening& opening, std::string& why);
  ~JournalFile();
  JournalFile(const JournalFile&) = delete;
  JournalFile& operator=(const JournalFile&) = delete;

  // The greatest seq handed out or promised in an earlier run: the next
  // run goes on above it.
  uint64_t Lease() const { return lease_; }
  uint64_t Rows() const { return rows_; }

  bool Begin();
  bool Commit();
  void Rollback();
  bool Insert(uint64_t seq, int64_t atUs, const std::string& body);
  // Rows it removed: 0 for a seq already gone.
  int64_t Delete(uint64_t seq);
  bool SetLease(uint64_t lease);
  // The count of rows, kept with them: a damaged file's loss is known
  // against it.
  bool SaveRows();
  // The oldest first; each returns how many went.
  int64_t EvictOlderThan(int64_t cutoffUs);
  int64_t EvictOldest(int64_t count);
  // Bytes the rows take (pages in use), and the files on disk.
  uint64_t UsedBytes();
  uint64_t FileBytes() const;
  std::optional<int64_t> OldestAtUs();

  struct Row {
    uint64_t seq = 0;
    std::string body;
  };
  // Up to `limit` rows with after < seq < below, in seq order; a row that
  // fails its checksum is dropped from the file and counted in `bad`.
  std::vector<Row> After(uint64_t after, uint64_t below, size_t limit,
                         uint64_t& bad);
  // Pages the write-ahead log holds, and moving them into the file.
  int WalPages() const { return walPages_; }
  bool Checkpoint();

 private:
  JournalFile(sqlite3* db, std::string path);
  bool Prepare();
  bool Exec(const char* sql);
  static int OnWal(void* self, sqlite3*, const char*, int pages);

  sqlite3* db_;
  std::string path_;
  uint64_t lease_ = 0;
  uint64_t rows_ = 0;
  int walPages_ = 0;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* delete_ = nullptr;
  sqlite3_stmt* after_ = nullptr;
  sqlite3_stmt* lease_set_ = nullptr;
};

}  // namespace gateway::store
