// The cosines of the entries' vectors against a query's vector.
#include <fmt/format.h>

#include <cmath>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <xmmintrin.h>
#endif

#include "knowledge/search.h"

namespace knowledge::search {
namespace search_detail {

// The dot products with `q` and the squared norms of eight vectors of `n` floats,
// each sum taken in element order in double precision: the plain loop's results
// to the bit, four elements of eight rows at a time.
void sums_of_eight(const float* const rows[8], const double* q, std::size_t n, double p[8], double e[8]) {
  std::size_t i = 0;
#if defined(__SSE2__)
  __m128d pv[4];
  __m128d ev[4];
  for (std::size_t g = 0; g < 4; ++g) pv[g] = ev[g] = _mm_setzero_pd();
  for (; i + 4 <= n; i += 4) {
    for (std::size_t g = 0; g < 2; ++g) {
      __m128 r0 = _mm_loadu_ps(rows[4 * g] + i);
      __m128 r1 = _mm_loadu_ps(rows[4 * g + 1] + i);
      __m128 r2 = _mm_loadu_ps(rows[4 * g + 2] + i);
      __m128 r3 = _mm_loadu_ps(rows[4 * g + 3] + i);
      _MM_TRANSPOSE4_PS(r0, r1, r2, r3);  // now r0 holds element i of the four rows
      const __m128 columns[4] = {r0, r1, r2, r3};
      for (std::size_t c = 0; c < 4; ++c) {
        const __m128d x = _mm_set1_pd(q[i + c]);
        const __m128d low = _mm_cvtps_pd(columns[c]);
        const __m128d high = _mm_cvtps_pd(_mm_movehl_ps(columns[c], columns[c]));
        pv[2 * g] = _mm_add_pd(pv[2 * g], _mm_mul_pd(low, x));
        pv[2 * g + 1] = _mm_add_pd(pv[2 * g + 1], _mm_mul_pd(high, x));
        ev[2 * g] = _mm_add_pd(ev[2 * g], _mm_mul_pd(low, low));
        ev[2 * g + 1] = _mm_add_pd(ev[2 * g + 1], _mm_mul_pd(high, high));
      }
    }
  }
  for (std::size_t g = 0; g < 4; ++g) {
    _mm_storeu_pd(p + 2 * g, pv[g]);
    _mm_storeu_pd(e + 2 * g, ev[g]);
  }
#else
  for (std::size_t j = 0; j < 8; ++j) p[j] = e[j] = 0;
#endif
  for (; i < n; ++i) {
    for (std::size_t j = 0; j < 8; ++j) {
      const double v = rows[j][i];
      p[j] += v * q[i];
      e[j] += v * v;
    }
  }
}

}  // namespace search_detail

std::expected<std::vector<double>, EmbedError> rank(std::string_view name, const VectorMap& vectors,
                                                    std::span<const xp_ledger::entry::Entry> entries,
                                                    const Embedded& query) {
  if (query.model != name) {
    return std::unexpected(EmbedError::from_text(fmt::format(
        "the query was embedded by {} but the index holds {}'s vectors, and vectors from different models can't be "
        "compared",
        query.model, name)));
  }
  // Every entry's vector first, so that a wrong length fails before any work.
  std::vector<const float*> stored(entries.size(), nullptr);
  std::vector<std::size_t> present;
  present.reserve(entries.size());
  const std::size_t n = query.vector.size();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto found = vectors.find(entries[i].digest);
    if (found == vectors.end()) continue;
    if (found->second.size() != n) {
      return std::unexpected(EmbedError::from_text(
          fmt::format("the cached {} vector for {} has {} dimensions and the query's has {}, so they aren't the same "
                      "model's",
                      name, entries[i].id, found->second.size(), n)));
    }
    stored[i] = found->second.data();
    present.push_back(i);
  }
  std::vector<double> scores(entries.size(), 0.0);
  const std::vector<double> q(query.vector.begin(), query.vector.end());
  double qq = 0;
  for (const double x : q) qq += x * x;
  if (qq == 0) return scores;
  auto cosine = [qq](double p, double e) { return e == 0 ? 0.0 : p / (std::sqrt(e) * std::sqrt(qq)); };
  // Eight entries at a time: each sum still runs in element order, in double
  // precision, so the result is the plain loop's to the bit; the eight chains of
  // additions overlap.
  std::size_t k = 0;
  for (; k + 8 <= present.size(); k += 8) {
    const float* rows[8];
    for (std::size_t j = 0; j < 8; ++j) rows[j] = stored[present[k + j]];
    double p[8];
    double e[8];
    search_detail::sums_of_eight(rows, q.data(), n, p, e);
    for (std::size_t j = 0; j < 8; ++j) scores[present[k + j]] = cosine(p[j], e[j]);
  }
  for (; k < present.size(); ++k) {
    const float* a = stored[present[k]];
    double p = 0, e = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const double va = a[i];
      p += va * q[i];
      e += va * va;
    }
    scores[present[k]] = cosine(p, e);
  }
  return scores;
}

}  // namespace knowledge::search
