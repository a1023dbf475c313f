// glibc's libmvec against SLEEF's 1-ulp functions, at 8 lanes (AVX-512),
// through the x86-64 vector function ABI names both export (_ZGVeN8v_sin,
// _ZGVeN8vv_pow, ...): per function of the operation table, the time per
// value on 2^20 values inside the function's range (best of 5), and the
// largest distance in ulps from the C library over 2^20 values: half
// uniform in the range, half log-uniform in magnitude (1e-9 to 1e9), and
// every 97th one of ±0, ±1, 0.5, subnormals, ±1e300, ±inf, NaN. "wrong"
// marks a result of the other sign or class (an infinity or NaN where the C
// library is finite, or the reverse). A standalone program, built by hand:
//
//   tools/toolchain c++ -O2 -std=c++23 -mavx512f -o build/veclib_compare
//       bench/veclib_compare.cpp -ldl       (one line)
//   tools/toolchain build/veclib_compare
#include <dlfcn.h>
#include <immintrin.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <format>
#include <limits>
#include <random>
#include <string>
#include <vector>
using V1 = __m512d (*)(__m512d);
using V2 = __m512d (*)(__m512d, __m512d);
double ulps(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b) ? 0 : 1e300;
  if (a == b) return 0;
  if (std::signbit(a) != std::signbit(b) || std::isinf(a) || std::isinf(b)) return 1e300;
  auto ia = std::bit_cast<long long>(std::fabs(a)), ib = std::bit_cast<long long>(std::fabs(b));
  return double(ia > ib ? ia - ib : ib - ia);
}
int main() {
  void* mvec = dlopen("libmvec.so.1", RTLD_NOW);
  void* sleef = dlopen("libsleefgnuabi.so.3", RTLD_NOW);
  if (!mvec || !sleef) {
    std::printf("dlopen failed %s\n", dlerror());
    return 1;
  }
  struct F {
    const char* name;
    double lo, hi;
    double (*ref)(double);
    double (*ref2)(double, double);
  };
  F fs[] = {{"sin", -10, 10, ::sin, nullptr},     {"cos", -10, 10, ::cos, nullptr},
            {"tan", -10, 10, ::tan, nullptr},     {"exp", -700, 700, ::exp, nullptr},
            {"log", 1e-3, 1e3, ::log, nullptr},   {"log10", 1e-3, 1e3, ::log10, nullptr},
            {"cbrt", -1e3, 1e3, ::cbrt, nullptr}, {"asin", -1, 1, ::asin, nullptr},
            {"acos", -1, 1, ::acos, nullptr},     {"atan", -10, 10, ::atan, nullptr},
            {"sinh", -700, 700, ::sinh, nullptr}, {"cosh", -700, 700, ::cosh, nullptr},
            {"tanh", -20, 20, ::tanh, nullptr},   {"asinh", -1e3, 1e3, ::asinh, nullptr},
            {"acosh", 1, 1e3, ::acosh, nullptr},  {"atanh", -1, 1, ::atanh, nullptr},
            {"erf", -5, 5, ::erf, nullptr},       {"pow", 0, 10, nullptr, ::pow},
            {"atan2", -10, 10, nullptr, ::atan2}, {"hypot", -1e3, 1e3, nullptr, ::hypot}};
  const double specials[] = {0.0,
                             -0.0,
                             1.0,
                             -1.0,
                             0.5,
                             4.9e-324,
                             -2.2e-308,
                             1e300,
                             -1e300,
                             std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity(),
                             NAN};
  const size_t n = 1 << 20;
  std::mt19937_64 rng(1);
  std::printf(
      "| function | libmvec ns/value | SLEEF u10 ns/value | libmvec max ulps | SLEEF max ulps "
      "|\n|---|---|---|---|---|\n");
  for (const F& f : fs) {
    bool two = f.ref2 != nullptr;
    std::string name = std::string(two ? "_ZGVeN8vv_" : "_ZGVeN8v_") + f.name;
    void* a = dlsym(mvec, name.c_str());
    void* b = dlsym(sleef, name.c_str());
    if (!a || !b) {
      std::printf("| %s | %s | %s | | |\n", f.name, a ? "ok" : "missing", b ? "ok" : "missing");
      continue;
    }
    std::vector<double> x(n), y(n), out(n);
    std::uniform_real_distribution<double> u(f.lo, f.hi), u01(0, 1);
    for (size_t i = 0; i < n; ++i) {
      auto pick = [&] {
        if (i % 97 == 0) return specials[(i / 97) % std::size(specials)];
        if (i % 2) return u(rng);
        double m = std::exp(u01(rng) * 40 - 20);
        return rng() % 2 ? m : -m;
      };
      x[i] = pick();
      y[i] = two ? pick() : 0;
    }
    std::vector<double> tx(n), ty(n);
    for (size_t i = 0; i < n; ++i) {
      tx[i] = u(rng);
      ty[i] = u(rng);
    }
    double best[2] = {1e9, 1e9}, worst[2] = {0, 0}, wx[2] = {0, 0};
    void* fn[2] = {a, b};
    for (int rep = 0; rep < 5; ++rep)
      for (int k = 0; k < 2; ++k) {
        auto t = std::chrono::steady_clock::now();
        for (size_t i = 0; i < n; i += 8) {
          __m512d vx = _mm512_loadu_pd(&tx[i]);
          __m512d r = two ? ((V2)fn[k])(vx, _mm512_loadu_pd(&ty[i])) : ((V1)fn[k])(vx);
          _mm512_storeu_pd(&out[i], r);
        }
        double ns =
            std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t).count() /
            n;
        if (ns < best[k]) best[k] = ns;
        if (rep == 0)
          for (size_t i = 0; i < n; i += 8) {
            __m512d vx = _mm512_loadu_pd(&x[i]);
            __m512d r = two ? ((V2)fn[k])(vx, _mm512_loadu_pd(&y[i])) : ((V1)fn[k])(vx);
            _mm512_storeu_pd(&out[i], r);
          }
        if (rep == 0)
          for (size_t i = 0; i < n; ++i) {
            double e = two ? f.ref2(x[i], y[i]) : f.ref(x[i]);
            double d = ulps(out[i], e);
            if (d > worst[k]) {
              worst[k] = d;
              wx[k] = x[i];
            }
          }
      }
    std::printf("| %s | %.2f | %.2f | %g | %s |\n",
                f.name,
                best[0],
                best[1],
                worst[0],
                worst[1] > 1e299 ? std::format("wrong at x = {:g}", wx[1]).c_str()
                                 : std::to_string((int)worst[1]).c_str());
  }
}
