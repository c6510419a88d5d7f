#pragma once
// Early return for `std::expected` ladders.
//
//   ZELK_TRY(auto doc, read_document(path));   // doc is the value, moved out
//   ZELK_TRY_VOID(write_document(path, doc));  // std::expected<void, E>
//
// On an error the enclosing function returns `std::unexpected(error)`, so the
// error type passes through unchanged (any E the caller's expected accepts).
// The `ZELK_CO_` forms do the same with `co_return` inside coroutines.
// `var` is a declaration (`auto v`, `const auto& v`, `std::string v`) or an
// existing variable to assign to.

#include <expected>
#include <utility>

#define ZELK_TRY_CONCAT_INNER(a, b) a##b
#define ZELK_TRY_CONCAT(a, b) ZELK_TRY_CONCAT_INNER(a, b)
#define ZELK_TRY_TMP ZELK_TRY_CONCAT(zelk_try_result_, __COUNTER__)

#define ZELK_TRY_WITH(keyword, tmp, var, expr)                   \
  auto tmp = (expr);                                             \
  if (!tmp) keyword ::std::unexpected(std::move(tmp).error());   \
  var = *std::move(tmp)

#define ZELK_TRY_VOID_WITH(keyword, tmp, expr)                     \
  do {                                                             \
    auto tmp = (expr);                                             \
    if (!tmp) keyword ::std::unexpected(std::move(tmp).error());   \
  } while (false)

#define ZELK_TRY(var, expr) ZELK_TRY_WITH(return, ZELK_TRY_TMP, var, expr)
#define ZELK_CO_TRY(var, expr) ZELK_TRY_WITH(co_return, ZELK_TRY_TMP, var, expr)
#define ZELK_TRY_VOID(expr) ZELK_TRY_VOID_WITH(return, ZELK_TRY_TMP, expr)
#define ZELK_CO_TRY_VOID(expr) ZELK_TRY_VOID_WITH(co_return, ZELK_TRY_TMP, expr)
