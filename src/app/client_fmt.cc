// fmt's compiled part, built into the client: the few routines of libfmt it calls (fmt::vformat behind every log
// line, and the locale look-ups it instantiates) would otherwise load the whole shared library and, through it,
// the shared C++ runtime.
#include <fmt/format-inl.h>

FMT_BEGIN_NAMESPACE
namespace detail {
template FMT_API auto thousands_sep_impl(locale_ref) -> thousands_sep_result<char>;
template FMT_API auto decimal_point_impl(locale_ref) -> char;
}  // namespace detail
FMT_END_NAMESPACE
