// [store]: where the journal of published values is kept and how much of
// it. Read with the plant file's field rules; what the path is and whether
// it can be written are asked here too, so that --check and the start say
// the same.
#pragma once

#include <toml++/toml.h>

#include <string>

#include "plant/plant.h"

namespace gateway {

StoreConfig ReadStore(const toml::table& table);

// The journal's file: <folder>/journal-<gateway>.sqlite, the folder being
// `path` or else the first of $STATE_DIRECTORY; empty when there is
// neither.
std::string JournalPath(const StoreConfig& store, const std::string& gateway);

// Why the journal's folder cannot take the journal; empty when it can.
std::string JournalFolderError(const StoreConfig& store,
                               const std::string& gateway);

// --check's lines for [store].
std::string DescribeStore(const StoreConfig& store, const std::string& gateway);

}  // namespace gateway
