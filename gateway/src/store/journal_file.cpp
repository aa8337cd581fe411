/*
 * Keeps the journal's records in a SQLite file opened in WAL mode with full sync and no automatic
 * checkpoint, so the caller decides when the log is moved into the file. Open scans every row in
 * seq order, checking each one's sum and decoding its body. A clean file is used as it is; a
 * readable but damaged one has the rows before its first bad seq copied into a new file that takes
 * its place; one that cannot be read is moved aside and a new one begun. Insert, delete, range
 * read and lease use statements prepared once per opening; rows_ follows each insert and delete,
 * and walPages_ is set by the WAL hook on each commit and cleared by Checkpoint.
 */
#include "store/journal_file.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/log.h"
#include "store/record_codec.h"

namespace gateway::store {
namespace {

// Rows are keyed by seq and carry a microsecond time, the encoded body and its sum; meta holds
// named integers, here 'lease' and 'rows'.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS value(seq INTEGER PRIMARY KEY, "
    "at_us INTEGER NOT NULL, body BLOB NOT NULL, sum INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, "
    "value INTEGER NOT NULL);";

// lstat does not follow a link, so a link at the path counts as present even when it points
// nowhere, and Connect's NOFOLLOW then refuses it.
bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// 0 for a missing file, such as a log not yet made.
uint64_t SizeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

void Close(sqlite3* db) {
  if (db != nullptr) sqlite3_close_v2(db);
}

// Opens with the settings every connection to the journal has; null when
// the file is no database or cannot be opened.
sqlite3* Connect(const std::string& path, std::string& why) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(
      path.c_str(), &db,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW,
      nullptr);
  if (rc != SQLITE_OK) {
    // The connection's own message when one was allocated, else the text for the bare code.
    why = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    Close(db);
    return nullptr;
  }
  // A damaged file must not let SQL write where it should not.
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  // Each commit reaches the disk; the store's thread decides when to
  // checkpoint, so that the syncs stay few.
  for (const char* sql :
       {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL",
        "PRAGMA wal_autocheckpoint=0", "PRAGMA cell_size_check=ON", kSchema}) {
    // The schema runs last, so its tables are created under the settings above; any failure closes
    // the connection and gives no database.
    char* error = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
      why = error != nullptr ? error : "cannot be set up";
      sqlite3_free(error);
      Close(db);
      return nullptr;
    }
  }
  return db;
}

// First column of the first row; 0 when the query gives no row, and nullopt when it cannot be
// prepared or stepping fails, so an absent key reads as 0 but an unreadable page reads as nothing.
std::optional<int64_t> Single(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
    return std::nullopt;
  }
  std::optional<int64_t> value;
  const int rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW) {
    value = sqlite3_column_int64(stmt, 0);
  } else if (rc == SQLITE_DONE) {
    value = 0;
  }
  sqlite3_finalize(stmt);
  return value;
}

// A row is good only when its stored sum matches the one computed for this seq and body and the
// body decodes under this seq.
bool Good(uint64_t seq, const void* body, int bytes, int64_t sum) {
  const std::string_view view(static_cast<const char*>(body),
                              static_cast<size_t>(bytes));
  return static_cast<int64_t>(RecordSum(seq, view)) == sum &&
         DecodeValue(seq, view).has_value();
}

// What a pass over every row in seq order found.
struct Scan {
  // good counts rows before the cut; lost counts those at or after it.
  bool readable = false;  // the file opened and its table could be read
  bool damaged = false;
  uint64_t good = 0;
  std::optional<uint64_t> cut;  // the first seq not kept
  uint64_t lost = 0;
  bool lostAtLeast = false;
  // The greatest of the stored lease and the last good seq.
  uint64_t lease = 0;
};

// Example: seqs 1 to 10 with 7 failing its check gives cut 7, good 6, lost 4; a step error after
// row 5 with no cut yet gives cut 6, good 5 and an open-ended loss.
Scan ScanRows(sqlite3* db) {
  Scan scan;
  // A damaged meta page costs the promise, not the rows: the clock then
  // starts the seqs above them.
  const auto lease = Single(db, "SELECT value FROM meta WHERE key='lease'");
  // A negative stored lease counts as 0.
  scan.lease = static_cast<uint64_t>(std::max<int64_t>(lease.value_or(0), 0));
  if (!lease) scan.damaged = true;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT seq, body, sum FROM value ORDER BY seq",
                         -1, &stmt, nullptr) != SQLITE_OK) {
    // The value table cannot be read: readable stays false and Open moves the file aside.
    return scan;
  }
  scan.readable = true;
  uint64_t last = 0;
  while (true) {
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) {
      // The pages beyond hide how many more there were.
      scan.damaged = true;
      scan.lostAtLeast = true;
      if (!scan.cut) scan.cut = last + 1;
      break;
    }
    const auto seq = static_cast<uint64_t>(sqlite3_column_int64(stmt, 0));
    // Rows past the cut are counted, not checked.
    if (scan.cut) {
      ++scan.lost;
      continue;
    }
    if (!Good(seq, sqlite3_column_blob(stmt, 1), sqlite3_column_bytes(stmt, 1),
              sqlite3_column_int64(stmt, 2))) {
      scan.damaged = true;
      scan.cut = seq;
      ++scan.lost;
      continue;
    }
    last = seq;
    ++scan.good;
  }
  // New seqs then start above every kept row even when the meta page was lost.
  scan.lease = std::max(scan.lease, last);
  const auto rows = Single(db, "SELECT value FROM meta WHERE key='rows'");
  // The saved count is used only when it shows more rows than were seen, e.g. good 5, lost 0 and a
  // saved count of 12 give lost 7, now an exact number.
  if (scan.damaged && rows && *rows > 0 &&
      static_cast<uint64_t>(*rows) > scan.good + scan.lost) {
    scan.lost = static_cast<uint64_t>(*rows) - scan.good;
    scan.lostAtLeast = false;
  }
  sqlite3_finalize(stmt);
  // Only a scan that found nothing wrong pays for quick_check; damage found here has no cut, so
  // Open copies every row into a new file.
  if (!scan.damaged) {
    // quick_check answers "ok" as text; anything else is damage.
    sqlite3_stmt* q = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &q, nullptr) ==
        SQLITE_OK) {
      const bool ok =
          sqlite3_step(q) == SQLITE_ROW &&
          std::strcmp(reinterpret_cast<const char*>(sqlite3_column_text(q, 0)),
                      "ok") == 0;
      sqlite3_finalize(q);
      if (!ok) scan.damaged = true;
    }
  }
  return scan;
}

// Copies the rows before `cut` into a new file at `to`; false when it
// cannot be made.
bool CopyGood(sqlite3* from, const std::string& to, std::optional<uint64_t> cut,
              uint64_t lease) {
  // The new file gets the same settings through Connect, and every copied row goes in one
  // transaction.
  std::string why;
  sqlite3* db = Connect(to, why);
  if (db == nullptr) return false;
  bool ok = sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_stmt* read = nullptr;
  sqlite3_stmt* write = nullptr;
  ok = ok &&
       sqlite3_prepare_v2(from,
                          "SELECT seq, at_us, body, sum FROM value WHERE seq < "
                          "? ORDER BY seq",
                          -1, &read, nullptr) == SQLITE_OK &&
       sqlite3_prepare_v2(db, "INSERT INTO value VALUES(?,?,?,?)", -1, &write,
                          nullptr) == SQLITE_OK;
  if (ok) {
    // No cut bounds the read at INT64_MAX, copying the rows.
    sqlite3_bind_int64(read, 1, static_cast<int64_t>(cut.value_or(INT64_MAX)));
    while (ok && sqlite3_step(read) == SQLITE_ROW) {
      for (int c = 0; c < 4; ++c) {
        // Columns go across as stored, sum included, so copied rows still pass Good.
        sqlite3_bind_value(write, c + 1, sqlite3_column_value(read, c));
      }
      ok = sqlite3_step(write) == SQLITE_DONE;
      sqlite3_reset(write);
    }
  }
  sqlite3_finalize(read);
  sqlite3_finalize(write);
  // The lease is written even when no row is copied, so the next run goes on above it.
  if (ok) {
    sqlite3_stmt* meta = nullptr;
    ok = sqlite3_prepare_v2(db, "INSERT INTO meta VALUES('lease', ?)", -1,
                            &meta, nullptr) == SQLITE_OK;
    if (ok) {
      sqlite3_bind_int64(meta, 1, static_cast<int64_t>(lease));
      ok = sqlite3_step(meta) == SQLITE_DONE;
    }
    sqlite3_finalize(meta);
  }
  ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  // The last connection's close moves the log into the file.
  ok = sqlite3_close(db) == SQLITE_OK && ok;
  return ok;
}

// Unlink failures are ignored, so absent files are no error.
void Remove(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    unlink((path + suffix).c_str());
  }
}

// The file and its log, kept for whoever wants to look; the shared
// memory index is rebuilt from them.
bool MoveAside(const std::string& path, std::string& aside) {
  // The aside name carries the seconds since the epoch.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  aside = path + ".damaged-" + std::to_string(now);
  // A main file already gone does not stop the move; the log is renamed and the shared memory
  // index removed with errors ignored.
  if (rename(path.c_str(), aside.c_str()) != 0 && errno != ENOENT) {
    return false;
  }
  rename((path + "-wal").c_str(), (aside + "-wal").c_str());
  unlink((path + "-shm").c_str());
  return true;
}

}  // namespace

std::unique_ptr<JournalFile> JournalFile::Open(const std::string& path,
                                               Opening& opening,
                                               std::string& why) {
  // An existing file is scanned before use; a new one is simply created below.
  if (Exists(path)) {
    std::string error;
    sqlite3* db = Connect(path, error);
    Scan scan;
    if (db != nullptr) {
      scan = ScanRows(db);
      if (!scan.readable) error = sqlite3_errmsg(db);
    }
    if (db != nullptr && scan.readable && !scan.damaged) {
      auto file = std::unique_ptr<JournalFile>(new JournalFile(db, path));
      file->lease_ = scan.lease;
      file->rows_ = scan.good;
      // On failure the file's destructor closes the connection, so db is cleared to keep it from
      // being closed again, and readable is cleared so the file is moved aside.
      if (file->Prepare()) return file;
      error = sqlite3_errmsg(db);
      file.reset();
      db = nullptr;
      scan.readable = false;
    }
    if (db != nullptr && scan.readable) {
      // The good part goes into a new file, which takes the old one's
      // place; the old one is kept aside.
      const std::string salvage = path + ".salvage";
      // A salvage left by an earlier attempt is removed first.
      Remove(salvage);
      const bool copied = CopyGood(db, salvage, scan.cut, scan.lease);
      Close(db);
      db = nullptr;
      std::string aside;
      // The order is copy, then move the old file aside, then rename the copy into its place; the
      // connection to the old file is closed before either rename.
      if (copied && MoveAside(path, aside) &&
          rename(salvage.c_str(), path.c_str()) == 0) {
        opening.lost = scan.lost;
        opening.lostAtLeast = scan.lostAtLeast;
        opening.movedAside = aside;
        Log(Level::kWarning, "store: journal " + path +
                                 " was damaged: cut at the last good "
                                 "record, " +
                                 std::to_string(scan.good) + " kept, " +
                                 (scan.lostAtLeast ? "at least " : "") +
                                 std::to_string(scan.lost) +
                                 " lost; the damaged file is " + aside);
        // The copy is opened through the same path, so it is scanned like any existing file.
        return Open(path, opening, why);
      }
      // On any failure here the salvage is dropped and the old file is treated as unreadable.
      Remove(salvage);
      error = "its good records could not be copied";
    }
    // Close does nothing with a null connection.
    Close(db);
    std::string aside;
    // Failing to move the file aside is the one way an existing file stops Open.
    if (!MoveAside(path, aside)) {
      why = "cannot move the unreadable journal " + path +
            " aside: " + std::strerror(errno);
      return nullptr;
    }
    opening.movedAside = aside;
    // Nothing of the old file was counted, so the loss is open-ended with lost left at 0.
    opening.lostAtLeast = true;
    Log(Level::kWarning, "store: journal " + path + " cannot be read (" +
                             error + "): moved aside to " + aside +
                             ", a new one begun; what it held is lost");
  }
  sqlite3* db = Connect(path, why);
  if (db == nullptr) return nullptr;
  auto file = std::unique_ptr<JournalFile>(new JournalFile(db, path));
  // why is read before the return destroys the file, whose destructor then closes the connection.
  if (!file->Prepare()) {
    why = sqlite3_errmsg(db);
    return nullptr;
  }
  return file;
}

JournalFile::JournalFile(sqlite3* db, std::string path)
    : db_(db), path_(std::move(path)) {
  // The hook reports the log's page count after each commit.
  sqlite3_wal_hook(db_, &JournalFile::OnWal, this);
}

JournalFile::~JournalFile() {
  // Statements Prepare never made are null, which sqlite3_finalize accepts.
  for (sqlite3_stmt* stmt : {insert_, delete_, after_, lease_set_}) {
    sqlite3_finalize(stmt);
  }
  // The last connection's close moves the log into the file.
  sqlite3_close_v2(db_);
}

// pages is the log's size after the commit; SQLITE_OK keeps the hook from reporting an error.
int JournalFile::OnWal(void* self, sqlite3*, const char*, int pages) {
  static_cast<JournalFile*>(self)->walPages_ = pages;
  return SQLITE_OK;
}

// Stops at the first statement that fails to prepare, leaving the later ones null.
bool JournalFile::Prepare() {
  return sqlite3_prepare_v2(db_, "INSERT INTO value VALUES(?,?,?,?)", -1,
                            &insert_, nullptr) == SQLITE_OK &&
         sqlite3_prepare_v2(db_, "DELETE FROM value WHERE seq = ?", -1,
                            &delete_, nullptr) == SQLITE_OK &&
         sqlite3_prepare_v2(db_,
                            "SELECT seq, body, sum FROM value WHERE seq > ? "
                            "AND seq < ? ORDER BY seq LIMIT ?",
                            -1, &after_, nullptr) == SQLITE_OK &&
         sqlite3_prepare_v2(db_,
                            "INSERT OR REPLACE INTO meta VALUES('lease', ?)",
                            -1, &lease_set_, nullptr) == SQLITE_OK;
}

bool JournalFile::Exec(const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) == SQLITE_OK) {
    return true;
  }
  // The failed SQL goes into the warning with SQLite's message.
  Log(Level::kWarning, std::string("store: ") + sql +
                           " failed: " + (error != nullptr ? error : "?"));
  sqlite3_free(error);
  return false;
}

bool JournalFile::Begin() { return Exec("BEGIN"); }
bool JournalFile::Commit() { return Exec("COMMIT"); }
void JournalFile::Rollback() {
  // ROLLBACK only when a transaction is open.
  if (!sqlite3_get_autocommit(db_)) Exec("ROLLBACK");
  // The count followed the rows that were undone.
  if (const auto rows = Single(db_, "SELECT count(*) FROM value")) {
    rows_ = static_cast<uint64_t>(*rows);
  }
}

bool JournalFile::Insert(uint64_t seq, int64_t atUs, const std::string& body) {
  sqlite3_bind_int64(insert_, 1, static_cast<int64_t>(seq));
  sqlite3_bind_int64(insert_, 2, atUs);
  // SQLITE_STATIC does not copy the body; the reset after the step releases it before the caller's
  // string can go.
  sqlite3_bind_blob(insert_, 3, body.data(), static_cast<int>(body.size()),
                    SQLITE_STATIC);
  // The sum is computed on write with the same function Good checks against.
  sqlite3_bind_int64(insert_, 4, static_cast<int64_t>(RecordSum(seq, body)));
  const bool ok = sqlite3_step(insert_) == SQLITE_DONE;
  sqlite3_reset(insert_);
  if (ok) ++rows_;
  return ok;
}

int64_t JournalFile::Delete(uint64_t seq) {
  sqlite3_bind_int64(delete_, 1, static_cast<int64_t>(seq));
  const bool ok = sqlite3_step(delete_) == SQLITE_DONE;
  sqlite3_reset(delete_);
  // Changes are read only after a successful step; the min keeps rows_ from wrapping below 0.
  const int64_t gone = ok ? sqlite3_changes(db_) : 0;
  rows_ -= std::min<uint64_t>(rows_, static_cast<uint64_t>(gone));
  return gone;
}

// Prepared on each call rather than kept with the others.
bool JournalFile::SaveRows() {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, "INSERT OR REPLACE INTO meta VALUES('rows', ?)",
                         -1, &stmt, nullptr) != SQLITE_OK) {
    return false;
  }
  sqlite3_bind_int64(stmt, 1, static_cast<int64_t>(rows_));
  const bool ok = sqlite3_step(stmt) == SQLITE_DONE;
  sqlite3_finalize(stmt);
  return ok;
}

bool JournalFile::SetLease(uint64_t lease) {
  sqlite3_bind_int64(lease_set_, 1, static_cast<int64_t>(lease));
  const bool ok = sqlite3_step(lease_set_) == SQLITE_DONE;
  sqlite3_reset(lease_set_);
  // lease_ moves only when the write succeeded.
  if (ok) lease_ = lease;
  return ok;
}

// Example: at_us 10, 40, 20 for seqs 1 to 3 and cutoff 30: the first young row is seq 2, so only
// seq 1 goes and seq 3 stays. With no young row the bound is max(seq)+1, removing every row; an
// empty table compares against NULL and removes none.
int64_t JournalFile::EvictOlderThan(int64_t cutoffUs) {
  // Seq order is read order but for clocks set back: the oldest run
  // from the first row to the first young one.
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_,
                         "DELETE FROM value WHERE seq < coalesce((SELECT seq "
                         "FROM value WHERE at_us >= ? ORDER BY seq LIMIT 1), "
                         "(SELECT max(seq) + 1 FROM value))",
                         -1, &stmt, nullptr) != SQLITE_OK) {
    return 0;
  }
  sqlite3_bind_int64(stmt, 1, cutoffUs);
  const bool ok = sqlite3_step(stmt) == SQLITE_DONE;
  sqlite3_finalize(stmt);
  const int64_t gone = ok ? sqlite3_changes(db_) : 0;
  rows_ -= std::min<uint64_t>(rows_, static_cast<uint64_t>(gone));
  return gone;
}

// Count 3 binds offset 2, the third row's seq, so the first three go; a count of 1 or less removes
// the single oldest row.
int64_t JournalFile::EvictOldest(int64_t count) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(
          db_,
          "DELETE FROM value WHERE seq <= (SELECT seq FROM value "
          "ORDER BY seq LIMIT 1 OFFSET ?)",
          -1, &stmt, nullptr) != SQLITE_OK) {
    return 0;
  }
  sqlite3_bind_int64(stmt, 1, std::max<int64_t>(count - 1, 0));
  bool ok = sqlite3_step(stmt) == SQLITE_DONE;
  sqlite3_finalize(stmt);
  int64_t gone = ok ? sqlite3_changes(db_) : 0;
  // Fewer rows than asked for: all of them.
  if (ok && gone == 0 && rows_ > 0) ok = Exec("DELETE FROM value");
  if (ok && gone == 0) gone = sqlite3_changes(db_);
  rows_ -= std::min<uint64_t>(rows_, static_cast<uint64_t>(gone));
  return gone;
}

uint64_t JournalFile::UsedBytes() {
  const auto pages = Single(db_, "PRAGMA page_count");
  const auto free = Single(db_, "PRAGMA freelist_count");
  const auto size = Single(db_, "PRAGMA page_size");
  if (!pages || !free || !size) return 0;
  return static_cast<uint64_t>((*pages - *free) * *size);
}

// Either file missing adds 0.
uint64_t JournalFile::FileBytes() const {
  return SizeOf(path_) + SizeOf(path_ + "-wal");
}

std::optional<int64_t> JournalFile::OldestAtUs() {
  // An empty count answers without a query.
  if (rows_ == 0) return std::nullopt;
  return Single(db_, "SELECT at_us FROM value ORDER BY seq LIMIT 1");
}

std::vector<JournalFile::Row> JournalFile::After(uint64_t after, uint64_t below,
                                                 size_t limit, uint64_t& bad) {
  std::vector<Row> rows;
  std::vector<uint64_t> broken;
  sqlite3_bind_int64(after_, 1, static_cast<int64_t>(after));
  sqlite3_bind_int64(after_, 2, static_cast<int64_t>(below));
  sqlite3_bind_int64(after_, 3, static_cast<int64_t>(limit));
  // Rows failing Good are kept out of the result and remembered.
  while (sqlite3_step(after_) == SQLITE_ROW) {
    const auto seq = static_cast<uint64_t>(sqlite3_column_int64(after_, 0));
    const void* body = sqlite3_column_blob(after_, 1);
    const int bytes = sqlite3_column_bytes(after_, 1);
    if (!Good(seq, body, bytes, sqlite3_column_int64(after_, 2))) {
      broken.push_back(seq);
      continue;
    }
    rows.push_back({seq, std::string(static_cast<const char*>(body),
                                     static_cast<size_t>(bytes))});
  }
  sqlite3_reset(after_);
  // Broken rows are deleted only once the read statement is reset, not while it is still stepping
  // over the table.
  for (const uint64_t seq : broken) Delete(seq);
  bad += broken.size();
  return rows;
}

// TRUNCATE moves the log's pages into the file and cuts the log to zero length; walPages_ is
// cleared only when that succeeded.
bool JournalFile::Checkpoint() {
  const bool ok =
      sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE,
                                nullptr, nullptr) == SQLITE_OK;
  if (ok) walPages_ = 0;
  return ok;
}

}  // namespace gateway::store
