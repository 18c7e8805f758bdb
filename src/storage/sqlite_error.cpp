#include "src/storage/sqlite_error.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

namespace ombrix::storage {

namespace {

Code code_for(int result_code)
{
    switch (result_code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return Code::unavailable;
    case SQLITE_CANTOPEN:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_READONLY:
    case SQLITE_PERM:
        return Code::io;
    case SQLITE_MISMATCH:
    case SQLITE_RANGE:
    case SQLITE_CONSTRAINT:
    case SQLITE_TOOBIG:
        return Code::invalid_argument;
    case SQLITE_NOTFOUND:
        return Code::not_found;
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
        return Code::damaged;
    default:
        return Code::internal;
    }
}

}

Error from_sqlite(std::string_view operation, sqlite3* db, int result_code)
{
    // sqlite3_errmsg describes the most recent failure on db, which is this one as long
    // as the connection is used by one thread at a time (the pool guarantees that).
    char const* message = db ? sqlite3_errmsg(db) : sqlite3_errstr(result_code);
    return Error { code_for(result_code), fmt::format("{}: {}", operation, message) };
}

}
