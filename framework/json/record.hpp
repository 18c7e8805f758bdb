#pragma once
// A record is declared once: an aggregate plus a table of its fields. The JSON reader,
// the JSON writer and the row readers are all driven by that table.
//
//     struct FavoriteCommandInput {
//         std::string title;
//         std::optional<std::string> description;
//         std::string command;
//
//         static constexpr std::string_view record_name = "FavoriteCommandInput";
//         static constexpr auto fields()
//         {
//             return std::tuple {
//                 json::field("title", &FavoriteCommandInput::title),
//                 json::field("description", &FavoriteCommandInput::description),
//                 json::field("command", &FavoriteCommandInput::command),
//             };
//         }
//     };
//
// The kind of a field follows from its member's type: std::string (text), bool, the
// fixed-width integers, std::optional<T>, std::vector<T>, another record, or
// nlohmann::json (any value). A field with an empty key has no JSON form (row only).
//
// A field added after a record's array form was fixed is marked .trailing(): the array
// form keeps its length and may go on with the trailing fields, each left out with all
// that follow it (it reads as not given). Trailing fields come last and are never
// required.

#include <cstddef>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

namespace ombrix::json {

// How a field that is not given reads: required ones fail, optional ones (std::optional
// members) are none, defaulted ones take the member's empty value. In the array form a
// defaulted field may also be cut off at the end.
enum class Presence { required, optional, defaulted };

// Where a field stands in the array form: inside the record's fixed length, or after it.
enum class ArrayPosition { counted, trailing };

template<typename T>
struct is_optional : std::false_type { };
template<typename T>
struct is_optional<std::optional<T>> : std::true_type { };

template<typename T>
struct is_vector : std::false_type { };
template<typename T, typename A>
struct is_vector<std::vector<T, A>> : std::true_type { };

template<typename Owner, typename Member>
struct Field {
    using owner_type = Owner;
    using member_type = Member;

    std::string_view key;
    Member Owner::* member;
    Presence presence;
    // The row column of the field; empty when the record has no row form.
    std::string_view column {};
    // What a text column reads as when it is missing, of another storage class or not
    // UTF-8 (NULL still reads as empty text).
    std::string_view row_fallback {};
    ArrayPosition position { ArrayPosition::counted };
    // A flag left out of the written object while it is off (one that is mostly off, on a
    // record sent by the thousand); read back as defaulted.
    bool written_when_set { false };

    constexpr Field when_set() const
    {
        Field copy = *this;
        copy.presence = Presence::defaulted;
        copy.written_when_set = true;
        return copy;
    }

    constexpr Field trailing() const
    {
        Field copy = *this;
        copy.position = ArrayPosition::trailing;
        return copy;
    }

    constexpr Field with_column(std::string_view name, std::string_view fallback = {}) const
    {
        Field copy = *this;
        copy.column = name;
        copy.row_fallback = fallback;
        return copy;
    }
};

template<typename Owner, typename Member>
constexpr Field<Owner, Member> field(std::string_view key, Member Owner::* member)
{
    return { key, member, is_optional<Member>::value ? Presence::optional : Presence::required };
}

template<typename Owner, typename Member>
constexpr Field<Owner, Member> field(std::string_view key, Member Owner::* member, Presence presence)
{
    return { key, member, presence };
}

template<typename T>
concept Record = requires {
    { T::record_name } -> std::convertible_to<std::string_view>;
    T::fields();
};

template<Record T>
inline constexpr std::size_t field_count = std::tuple_size_v<decltype(T::fields())>;

// Calls f(field, index) for every field of T in declaration order; stops at the first
// call that returns false.
template<Record T, typename F>
constexpr bool for_each_field(F&& f)
{
    constexpr auto fields = T::fields();
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
        return (f(std::get<I>(fields), I) && ...);
    }(std::make_index_sequence<field_count<T>> {});
}

}
