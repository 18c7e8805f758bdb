#pragma once
// What the compilers we build with need to agree on the standard library and Asio. Every
// C++ source sees this first (the build includes it ahead of the source), so no header of
// the library or of Asio is read with another configuration. With GCC it changes nothing.

#if defined(__clang__)

// Clang 16 has the C++20 concepts libstdc++ 12's <expected> relies on (conditionally
// trivial special members), but still reports the older feature value, for which that
// header hides std::expected.
#if defined(__cpp_concepts) && __cpp_concepts < 202002L && __clang_major__ >= 16
#undef __cpp_concepts
#define __cpp_concepts 202002L
#endif

// Asio enables co_await for Clang only with <experimental/coroutine>, which libstdc++ does
// not ship; the standard <coroutine> serves (Asio picks it when the keyword is on).
#if defined(__cpp_impl_coroutine) && __cpp_impl_coroutine >= 201902L && !defined(ASIO_HAS_CO_AWAIT)
#define ASIO_HAS_CO_AWAIT 1
#endif

#endif
