#pragma once

// Work handed to the blocking pool owns everything it uses: the caller's coroutine may be gone
// before the work ends. The work is carried by a plain pointer because GCC 12 may destroy a
// coroutine lambda's captures twice; the one call takes ownership back.

#include <memory>
#include <utility>

namespace dovek_auth::blocking {

template <class F>
auto owned(F f) {
  F* p = new F(std::move(f));
  return [p]() {
    std::unique_ptr<F> own(p);
    return (*own)();
  };
}

}  // namespace dovek_auth::blocking
