#pragma once
// Private to the storage layer: the one place where SQLite result codes become Errors.

#include "platform/error.hpp"

#include <string_view>

struct sqlite3;

namespace ombrix::storage {

// "sqlite3_step: database is locked": the operation, then SQLite's message for the
// connection's last error (or for the bare result code when there is no connection).
Error from_sqlite(std::string_view operation, sqlite3* db, int result_code);

}
