/*
 * Matches a text against a wildcard pattern by walking both with a pair of indexes. glob_match
 * sizes the memo and starts run at the first pair; run returns a stored answer or asks step, which
 * consumes one pattern element and calls run for the rest. glob_escape prepares literal text, so
 * that the result, used as a pattern, matches just that text.
 */
#include "framework/acl/glob.hpp"

#include <vector>

namespace ombrix::framework {

namespace {

struct Matcher {
    std::string_view pattern;
    std::string_view text;
    std::optional<char> separator;
    // Memo over (pattern index, text index) keeps hostile patterns linear-ish.
    std::vector<signed char> memo;

    bool run(size_t p, size_t t)
    {
        // A row has one slot more than the text has characters, since t may stand just past its
        // end.
        auto& slot = memo[p * (text.size() + 1) + t];
        if (slot >= 0)
            return slot;
        bool result = step(p, t);
        slot = result;
        return result;
    }

    bool crosses(char c) const { return separator && c == *separator; }

    bool step(size_t p, size_t t)
    {
        if (p == pattern.size())
            return t == text.size();
        char c = pattern[p];
        if (c == '*') {
            bool any_depth = p + 1 < pattern.size() && pattern[p + 1] == '*';
            size_t next = p + (any_depth ? 2 : 1);
            for (size_t u = t;; ++u) {
                if (run(next, u))
                    return true;
                if (u == text.size() || (!any_depth && crosses(text[u])))
                    return false;
            }
        }
        if (t == text.size())
            return false;
        if (c == '?')
            return !crosses(text[t]) && run(p + 1, t + 1);
        if (c == '\\' && p + 1 < pattern.size())
            return pattern[p + 1] == text[t] && run(p + 2, t + 1);
        return c == text[t] && run(p + 1, t + 1);
    }
};

}

bool glob_match(std::string_view pattern, std::string_view text, std::optional<char> separator)
{
    Matcher matcher { pattern, text, separator, {} };
    matcher.memo.assign((pattern.size() + 1) * (text.size() + 1), -1);
    return matcher.run(0, 0);
}

std::string glob_escape(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '*' || c == '?' || c == '\\' || c == '[' || c == ']')
            out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

}
