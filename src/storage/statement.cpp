/*
 * Wraps the SQLite C calls that bind parameters, step a statement and read its columns. bind_all()
 * comes first, then step() is called until it reports the end, and between steps a Row reads
 * straight from the same sqlite3_stmt without copying. Failures while binding or stepping become
 * Errors through from_sqlite(), whereas the Row getters have no error path and give an empty or
 * zero value. The destructor readies a cached statement for its next use, or finalises one that
 * the lease owns.
 */
#include "src/storage/statement.hpp"

#include "src/storage/connection.hpp"
#include "src/storage/sqlite_error.hpp"

#include <sqlite3.h>

namespace ombrix::storage {

bool Row::in_range(int index) const
{
    // SQLite leaves the result for a column index out of range undefined, so the getters check
    // here first.
    return index >= 0 && index < sqlite3_column_count(m_statement);
}

int Row::column_count() const
{
    return sqlite3_column_count(m_statement);
}

std::string_view Row::column_name(int index) const
{
    if (!in_range(index))
        return {};
    char const* name = sqlite3_column_name(m_statement, index);
    return name ? std::string_view(name) : std::string_view();
}

// Scans the names on each call. For two columns called "id" at 0 and 2 it gives 0.
std::optional<int> Row::index_of(std::string_view name) const
{
    int const count = column_count();
    for (int i = 0; i < count; ++i) {
        char const* column = sqlite3_column_name(m_statement, i);
        if (column && name == column)
            return i;
    }
    return std::nullopt;
}

// Ask for the type before reading the value: once a getter has made SQLite convert the column, the
// reported type is no longer defined.
ColumnType Row::type(int index) const
{
    if (!in_range(index))
        return ColumnType::Null;
    switch (sqlite3_column_type(m_statement, index)) {
    case SQLITE_INTEGER: return ColumnType::Integer;
    case SQLITE_FLOAT: return ColumnType::Real;
    case SQLITE_TEXT: return ColumnType::Text;
    case SQLITE_BLOB: return ColumnType::Blob;
    default: return ColumnType::Null;
    }
}

std::int64_t Row::int64(int index) const
{
    // Text is converted by its leading digits, so '12abc' gives 12; NULL gives 0.
    return in_range(index) ? sqlite3_column_int64(m_statement, index) : 0;
}

double Row::real(int index) const
{
    return in_range(index) ? sqlite3_column_double(m_statement, index) : 0.0;
}

std::string_view Row::text(int index) const
{
    if (!in_range(index))
        return {};
    // The text call must precede the size call, since it may convert the value and so change its
    // length: the integer 42 becomes two bytes. Using the size keeps embedded NUL bytes.
    auto const* bytes = reinterpret_cast<char const*>(sqlite3_column_text(m_statement, index));
    int const size = sqlite3_column_bytes(m_statement, index);
    return bytes ? std::string_view(bytes, static_cast<std::size_t>(size)) : std::string_view();
}

std::span<std::byte const> Row::blob(int index) const
{
    if (!in_range(index))
        return {};
    // SQLite returns a null pointer for a blob of length zero as well as for NULL; only type()
    // tells the two apart.
    auto const* bytes = static_cast<std::byte const*>(sqlite3_column_blob(m_statement, index));
    int const size = sqlite3_column_bytes(m_statement, index);
    return bytes ? std::span<std::byte const>(bytes, static_cast<std::size_t>(size)) : std::span<std::byte const>();
}

Statement::Statement(Connection& connection, sqlite3_stmt* statement, bool* in_use)
    : m_connection(&connection)
    , m_statement(statement)
    , m_in_use(in_use)
{
}

// Clearing the source makes its destructor return at once. Otherwise both leases would reset the
// statement, and one without a flag would be finalised twice.
Statement::Statement(Statement&& other) noexcept
    : m_connection(other.m_connection)
    , m_statement(std::exchange(other.m_statement, nullptr))
    , m_in_use(std::exchange(other.m_in_use, nullptr))
{
}

Statement::~Statement()
{
    if (!m_statement)
        return;
    // The result is ignored because reset only repeats the error of the last step, which step()
    // has already reported. The in-use flag is cleared last, when the statement is reset and
    // unbound.
    sqlite3_reset(m_statement);
    sqlite3_clear_bindings(m_statement);
    if (m_in_use)
        *m_in_use = false;
    else
        sqlite3_finalize(m_statement);
}

Result<void> Statement::bind_all(std::span<Param const> params)
{
    sqlite3* db = m_connection->handle();
    for (std::size_t i = 0; i < params.size(); ++i) {
        // SQLite numbers parameters from 1, so params[0] goes to ?1. A failure stops the loop;
        // values bound before it stay until the lease ends.
        int const index = static_cast<int>(i) + 1;
        int rc = std::visit(
            [&](auto const& value) -> int {
                using T = std::decay_t<decltype(value)>;
                if constexpr (std::is_same_v<T, std::monostate>)
                    return sqlite3_bind_null(m_statement, index);
                else if constexpr (std::is_same_v<T, std::int64_t>)
                    return sqlite3_bind_int64(m_statement, index, value);
                else if constexpr (std::is_same_v<T, double>)
                    return sqlite3_bind_double(m_statement, index, value);
                else if constexpr (std::is_same_v<T, std::string_view>)
                    // A null data pointer would bind NULL; an empty text stays an empty text.
                    return sqlite3_bind_text64(m_statement, index, value.data() ? value.data() : "", value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
                else
                    return sqlite3_bind_blob64(m_statement, index, value.bytes.data(), value.bytes.size(), SQLITE_TRANSIENT);
            },
            params[i].value());
        if (rc != SQLITE_OK)
            return std::unexpected(from_sqlite("sqlite3_bind", db, rc));
    }
    return {};
}

Result<bool> Statement::step()
{
    int rc = sqlite3_step(m_statement);
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    // Any other code is an error, a busy database included; nothing is retried here.
    return std::unexpected(from_sqlite("sqlite3_step", m_connection->handle(), rc));
}

Result<std::uint64_t> Statement::execute()
{
    // Rows that a statement yields, as INSERT ... RETURNING does, are stepped over and dropped.
    for (;;) {
        auto more = TRY(step());
        if (!more)
            break;
    }
    // SQLite keeps this count per connection, so it is read right after the last step, before
    // another write can replace it.
    return static_cast<std::uint64_t>(sqlite3_changes64(m_connection->handle()));
}

// The text as prepared, with ?1 in place of the bound values.
std::string_view Statement::sql() const
{
    char const* text = sqlite3_sql(m_statement);
    return text ? std::string_view(text) : std::string_view();
}

}
