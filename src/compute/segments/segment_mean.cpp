#include "compute/segments/segment_mean.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>

#include "compute/direct/focal_mean_simd.h"
#include "compute/thread_pool.h"
#include "grid/grid_header.h"

namespace {

// A cell's value at a level when no stretch holding it may be taken whole:
// a stretch adds at most 2^23 - 1.
constexpr uint32_t STOP = uint32_t{1} << 23;

// Cells a block of a row's prefix sums covers; blocks are aligned to whole
// multiples of it in grid columns.
constexpr int64_t BLOCK = 8;

// Window rows, or blocks, one probe of the prefix sums may span: their
// values (each at most STOP) then sum below 2^32, so differences of the
// 32-bit prefix sums are exact.
constexpr int64_t SPAN = 511;

// Each thread's tables stay within this many bytes where a strip of 64
// output columns allows it.
constexpr int64_t TABLE_BYTES = int64_t{48} << 20;
constexpr int64_t LEAST_STRIP_COLUMNS = 64;

// Windows wider than this are left to the direct sums: the 32-bit counts of
// a window's valid cells stay exact.
constexpr int64_t MOST_SIDE = 65535;

// The window sides from which the segmented sums are faster than direct
// sums that add 16 cells at once (AVX-512), 8 (AVX2) and 4 (SSE4), measured
// on terrain on one machine with all three.
constexpr int64_t LEAST_SIDE_16_LANES = 481;
constexpr int64_t LEAST_SIDE_8_LANES = 321;
constexpr int64_t LEAST_SIDE_4_LANES = 201;

// The float additions a window may spend, as a share of its cells, before
// it is left to the direct sums (which add 16 or more cells at once); a
// small window may always spend a few hundred.
constexpr int64_t ADDS_PER_WINDOW_CELLS = 64;
constexpr int64_t LEAST_ADDS = 512;

// A window's sum is added in float, cell by cell, until it reaches the
// lowest level kept: about this many cells of the strip's mean value. Fewer
// levels would cost more single additions; more, more stops.
constexpr double FLOAT_CELLS = 32;

// In automatic use, a strip leaves the rest of its rows to the direct sums
// once more than one window in this many of its computed rows fell back.
constexpr int64_t FALLBACK_SHARE = 8;

uint32_t bits_of(float f) { return std::bit_cast<uint32_t>(f); }
float float_of(uint32_t b) { return std::bit_cast<float>(b); }

// r(x) at level e (u = 2^(e-23)) for a finite x >= 0, or STOP when x / u
// is halfway between two whole numbers or r(x) >= 2^23. From the bits:
// x = M * 2^(E-150) with E its biased exponent (1 for subnormals) and M its
// significand, so x / u = M * 2^-(e + 127 - E).
uint32_t level_value(float x, int e) {
  const uint32_t b = bits_of(x) & 0x7fffffffu;  // -0 is 0
  if (b == 0) return 0;
  const int biased = static_cast<int>(b >> 23);
  const uint32_t significand = (b & 0x7fffffu) | (biased != 0 ? 0x800000u : 0u);
  const int shift = e + 127 - std::max(biased, 1);
  if (shift <= 0) return STOP;  // x / u >= 2^23 (a subnormal x at e = -126 stops too: harmless)
  if (shift > 25) return 0;     // x / u < 2^24 / 2^26: below one half
  const uint32_t half = uint32_t{1} << (shift - 1);
  const uint32_t low = significand & ((uint32_t{1} << shift) - 1);
  if (low == half) return STOP;
  const uint32_t r = (significand >> shift) + (low > half ? 1u : 0u);
  return r >= STOP ? STOP : r;
}

// The tables of one strip: output columns [c0, c1), over input rows
// [ia, ib) and input blocks [ba, bb).
struct strip_tables {
  int64_t c0, c1;
  int64_t ia, ib;
  int64_t ba, bb;
  int e_lo;
  int levels;
  int64_t p_row;    // entries per row of the block prefix sums: bb - ba + 1
  int64_t width;    // output columns: c1 - c0
  uint32_t* P;      // [level][input row][block]
  uint32_t* V;      // [level][input row + 1][output column]: prefix sums down the rows
  uint32_t* N;      // [input row + 1][output column]: valid cells of window rows, likewise
  uint32_t* r_row;  // one row's level values over the strip's input blocks
};

int64_t strip_bytes(int levels, int64_t rows_in, int64_t blocks, int64_t width) {
  return 4 * (levels * rows_in * (blocks + 1) + (levels + 1) * width * (rows_in + 1) + blocks * BLOCK);
}

// A window's side, cut where any larger one is past every limit.
int64_t window_side(int64_t half_width) { return 2 * std::min<int64_t>(half_width, int64_t{1} << 20) + 1; }

// The most cells a window of the band's grid holds, its side cut to the grid.
int64_t cells_reached(const row_band& in, int64_t half_width) {
  return std::min(window_side(half_width), in.grid_rows) * std::min(window_side(half_width), in.columns);
}

// The most levels a window of `cells` cells keeps: its sum passes through
// about log2(cells) binades from where the levels start (see FLOAT_CELLS).
int levels_for(int64_t cells) {
  return std::clamp(static_cast<int>(std::bit_width(static_cast<uint64_t>(cells))) - 3, 2, 30);
}

// Calls emit(c, sum) for each output column c of the strip, in order, with
// the sum of value(j) over the columns j of its window row (cut to the
// grid), slid along the row.
template <typename Value, typename Emit>
void slide_window_rows(const strip_tables& t, int64_t cols, int64_t half_width, Value value, Emit emit) {
  uint64_t sum = 0;
  for (int64_t j = std::max<int64_t>(0, t.c0 - half_width); j <= std::min(cols - 1, t.c0 + half_width); ++j)
    sum += value(j);
  for (int64_t c = t.c0; c < t.c1; ++c) {
    if (c > t.c0) {
      if (c + half_width <= cols - 1) sum += value(c + half_width);
      if (c - 1 - half_width >= 0) sum -= value(c - 1 - half_width);
    }
    emit(c, sum);
  }
}

// Fills the tables of one level for every input row of the strip.
void build_level(const row_band& in, const strip_tables& t, int l, float nodata, int64_t half_width) {
  const int e = t.e_lo + l;
  const int64_t cols = in.columns;
  const int64_t j0 = t.ba * BLOCK;
  const int64_t blocks = t.bb - t.ba;
  uint32_t* r = t.r_row;
  for (int64_t i = t.ia; i < t.ib; ++i) {
    const float* line = band_row(in, i);
    for (int64_t j = j0; j < j0 + blocks * BLOCK; ++j) {
      const float x = j < cols ? line[j] : nodata;
      r[j - j0] = cell_is_valid(x, nodata) ? level_value(x, e) : 0;
    }
    uint32_t* p = t.P + (l * (t.ib - t.ia) + (i - t.ia)) * t.p_row;
    uint32_t acc = 0;
    p[0] = 0;
    for (int64_t k = 0; k < blocks; ++k) {
      uint32_t s = 0;
      for (int64_t q = 0; q < BLOCK; ++q) s += r[k * BLOCK + q];  // at most BLOCK * 2^23
      acc += std::min(s, STOP);
      p[k + 1] = acc;
    }
    // Each output column's window row.
    uint32_t* v = t.V + (l * (t.ib - t.ia + 1) + (i - t.ia)) * t.width;
    slide_window_rows(
        t, cols, half_width, [&](int64_t j) { return r[j - j0]; },
        [&](int64_t c, uint64_t sum) {
          v[c - t.c0 + t.width] = v[c - t.c0] + static_cast<uint32_t>(std::min<uint64_t>(sum, STOP));
        });
  }
}

// The valid cells of each output column's window rows, as prefix sums.
void build_counts(const row_band& in, const strip_tables& t, float nodata, int64_t half_width) {
  const int64_t cols = in.columns;
  for (int64_t c = t.c0; c < t.c1; ++c) t.N[c - t.c0] = 0;
  for (int64_t i = t.ia; i < t.ib; ++i) {
    const float* line = band_row(in, i);
    uint32_t* v = t.N + (i - t.ia) * t.width;
    slide_window_rows(
        t, cols, half_width, [&](int64_t j) { return cell_is_valid(line[j], nodata) ? 1 : 0; },
        [&](int64_t c, uint64_t n) { v[c - t.c0 + t.width] = v[c - t.c0] + static_cast<uint32_t>(n); });
  }
}

// The largest n in [0, most] with p[n * stride] - p[0] <= cap, given that
// the difference never falls as n grows (most <= SPAN). The search starts
// at `hint` (where a neighbouring window stopped) and gallops outward, so a
// window that stops where its neighbour did costs two probes.
int64_t reach(const uint32_t* p, int64_t stride, int64_t most, uint32_t cap, int64_t hint) {
  const uint32_t base = p[0];
  const auto fits = [&](int64_t n) { return p[n * stride] - base <= cap; };
  int64_t lo, hi;  // p at lo fits, at hi does not
  const int64_t h = std::clamp<int64_t>(hint, 0, most);
  if (fits(h)) {
    if (h == most) return most;
    lo = h;
    int64_t step = 1;
    while (fits(lo + step)) {
      lo += step;
      if (lo == most) return most;
      step = std::min(2 * step, most - lo);
    }
    hi = lo + step;
  } else {
    hi = h;
    int64_t step = 1;
    while (!fits(hi - step)) {  // fits(0) always holds
      hi -= step;
      step = std::min(2 * step, hi);
    }
    lo = hi - step;
  }
  while (hi - lo > 1) {
    const int64_t mid = (lo + hi) / 2;
    if (fits(mid))
      lo = mid;
    else
      hi = mid;
  }
  return lo;
}

// Where the previous window of the row stopped, search by search: its k-th
// search ended at input row or block at[k]. Neighbouring windows stop at
// nearly the same places, in the same order.
struct stop_hints {
  static constexpr int SEARCHES = 512;
  int64_t at[SEARCHES];
  int64_t& operator[](int k) { return at[std::min(k, SEARCHES - 1)]; }
};

// The definition's additions of cells [j, end) of a row to s. An empty
// cell adds +0, which leaves any sum the chain can hold unchanged (s is
// never -0), so the loop needs no branch.
float add_cells(const float* line, int64_t j, int64_t end, float nodata, float s) {
  for (; j < end; ++j) {
    const float x = line[j];
    s += cell_is_valid(x, nodata) ? x : 0.0f;
  }
  return s;
}

// One window's chain, walked a step at a time: a step is one search of the
// prefix sums with what it settles, so that the walks of several windows
// can be interleaved and their chains of dependent loads and additions
// overlap in the processor.
struct chain {
  enum class state { below, rows, blocks, done, failed };
  state at;
  int64_t column;
  int64_t i, j;
  int64_t i_last, j_first, j_last, row_end_block;
  float s;
  int64_t adds;
  int searches;
};

// What every walk of a strip shares.
struct walk_context {
  const row_band& in;
  const strip_tables& t;
  float nodata;
  int64_t half_width;
  int64_t budget;
  int top_biased;  // the first biased exponent above the levels
  float lowest;    // 2^e_lo
  int64_t level_p, level_v;
};

void chain_start(chain& ch, const walk_context& w, int64_t row, int64_t column) {
  ch.at = chain::state::below;
  ch.column = column;
  ch.i = std::max<int64_t>(0, row - w.half_width);
  ch.i_last = std::min(w.in.grid_rows - 1, row + w.half_width);
  ch.j = ch.j_first = std::max<int64_t>(0, column - w.half_width);
  ch.j_last = std::min(w.in.columns - 1, column + w.half_width);
  ch.row_end_block = (ch.j_last + 1) / BLOCK;
  ch.s = 0.0f;
  ch.adds = 0;
  ch.searches = 0;
}

// Adds the cells of the current row up to the first block boundary and
// goes on to its blocks.
void chain_enter_row(chain& ch, const walk_context& w) {
  const int64_t end = std::min(ch.j_last + 1, (ch.j + BLOCK - 1) / BLOCK * BLOCK);
  ch.s = add_cells(band_row(w.in, ch.i), ch.j, end, w.nodata, ch.s);
  ch.adds += end - ch.j;
  ch.j = end;
  ch.at = chain::state::blocks;
}

// The level of the walk's sum; -1, having ended the walk as failed, when
// the sum has left the levels kept.
int chain_level(chain& ch, const walk_context& w) {
  const int biased = static_cast<int>(bits_of(ch.s) >> 23);
  if (biased < w.top_biased) return biased - 127 - w.t.e_lo;
  ch.at = chain::state::failed;
  return -1;
}

// The units a sum with these bits may still take without leaving its
// binade: 2^24 - 1 - m, m being its significand.
uint32_t room_in_binade(uint32_t bits) { return 0x7fffffu - (bits & 0x7fffffu); }

// Takes one step; false once the walk has ended (state done or failed).
bool chain_step(chain& ch, const walk_context& w, stop_hints& hints) {
  const strip_tables& t = w.t;
  switch (ch.at) {
    case chain::state::below: {
      // Below the lowest level: in float, cell by cell, a row at a time.
      if (ch.i > ch.i_last) {
        ch.at = chain::state::done;
        return false;
      }
      const float* line = band_row(w.in, ch.i);
      for (; ch.j <= ch.j_last && ch.s < w.lowest; ++ch.j, ++ch.adds)
        if (const float x = line[ch.j]; cell_is_valid(x, w.nodata)) ch.s += x;
      if (ch.j > ch.j_last) {
        ++ch.i;
        ch.j = ch.j_first;
      }
      if (ch.adds > w.budget) {
        ch.at = chain::state::failed;
        return false;
      }
      if (ch.s >= w.lowest) {
        if (ch.i > ch.i_last) {
          ch.at = chain::state::done;
          return false;
        }
        if (ch.j == ch.j_first)
          ch.at = chain::state::rows;
        else
          chain_enter_row(ch, w);
      }
      return true;
    }
    case chain::state::rows: {
      // Whole window rows, as many as stay exact.
      const uint32_t b = bits_of(ch.s);
      const int l = chain_level(ch, w);
      if (l < 0) return false;
      const uint32_t cap = room_in_binade(b);
      const uint32_t* v = t.V + (ch.column - t.c0) + l * w.level_v + (ch.i - t.ia) * t.width;
      const int64_t most = std::min(ch.i_last + 1 - ch.i, SPAN);
      const int64_t n = reach(v, t.width, most, cap, hints[ch.searches] - ch.i);
      hints[ch.searches++] = ch.i + n;
      ch.s = float_of(b + (v[n * t.width] - v[0]));
      ch.i += n;
      if (ch.i > ch.i_last) {
        ch.at = chain::state::done;
        return false;
      }
      if (n < most) chain_enter_row(ch, w);  // this row stops them
      return true;
    }
    case chain::state::blocks: {
      // Whole blocks of the row as far as they stay exact, then the block
      // that stops them cell by cell; past the last whole block, the rest
      // of the row.
      if (ch.j / BLOCK < ch.row_end_block) {
        const uint32_t b = bits_of(ch.s);
        const int l = chain_level(ch, w);
        if (l < 0) return false;
        const uint32_t cap = room_in_binade(b);
        const uint32_t* p = t.P + l * w.level_p + (ch.i - t.ia) * t.p_row + (ch.j / BLOCK - t.ba);
        const int64_t most = std::min(ch.row_end_block - ch.j / BLOCK, SPAN);
        const int64_t n = reach(p, 1, most, cap, hints[ch.searches] - ch.j / BLOCK);
        hints[ch.searches++] = ch.j / BLOCK + n;
        ch.s = float_of(b + (p[n] - p[0]));
        ch.j += n * BLOCK;
        if (n < most) {
          ch.s = add_cells(band_row(w.in, ch.i), ch.j, ch.j + BLOCK, w.nodata, ch.s);
          ch.adds += BLOCK;
          ch.j += BLOCK;
        }
        if (ch.j / BLOCK < ch.row_end_block) return true;
      }
      ch.s = add_cells(band_row(w.in, ch.i), ch.j, ch.j_last + 1, w.nodata, ch.s);
      ch.adds += ch.j_last + 1 - ch.j;
      ++ch.i;
      ch.j = ch.j_first;
      if (ch.adds > w.budget) {
        ch.at = chain::state::failed;
        return false;
      }
      if (ch.i > ch.i_last) {
        ch.at = chain::state::done;
        return false;
      }
      ch.at = chain::state::rows;
      return true;
    }
    default:
      return false;
  }
}

// Walks interleaved at once in a strip, each over its own run of columns.
constexpr int LANES = 2;

// Computes the marked cells of one strip, or leaves them all marked when
// its cells do not allow the sums or its tables cannot be had.
segment_counts segment_strip(const row_band& in, float* out, uint8_t* marks, int64_t row_begin,
                             int64_t row_end, int64_t c0, int64_t c1, float nodata, int64_t half_width,
                             segment_use use) {
  const int64_t cols = in.columns;
  segment_counts counts{0, 0};
  int64_t marked = 0;
  for (int64_t r = row_begin; r < row_end; ++r)
    for (int64_t c = c0; c < c1; ++c) marked += marks[(r - row_begin) * cols + c];
  if (marked == 0) return counts;
  counts.direct = marked;

  strip_tables t{};
  t.c0 = c0;
  t.c1 = c1;
  t.ia = std::max<int64_t>(0, row_begin - half_width);
  t.ib = std::min(in.grid_rows, row_end + half_width);
  const int64_t ja = std::max<int64_t>(0, c0 - half_width);
  const int64_t jb = std::min(cols, c1 + half_width);
  t.ba = ja / BLOCK;
  t.bb = (jb + BLOCK - 1) / BLOCK;

  // Every valid cell must be finite and not negative; the largest bounds
  // the levels from above, the mean places the lowest.
  float largest = 0.0f;
  double total = 0.0;
  int64_t valid = 0;
  for (int64_t i = t.ia; i < t.ib; ++i) {
    const float* line = band_row(in, i);
    for (int64_t j = ja; j < jb; ++j) {
      const float x = line[j];
      if (!cell_is_valid(x, nodata)) continue;
      if (!(x >= 0.0f) || x == INFINITY) return counts;
      largest = std::max(largest, x);
      total += x;
      ++valid;
    }
  }
  if (largest == 0.0f) return counts;  // every sum is 0 or a sum of zeros: the direct sums are quick
  const int64_t window_cells = cells_reached(in, half_width);
  // The chain's sum stays below largest * cells * (1 + 2^-23)^cells, well
  // below 2^(top + 1) with top one binade above the exact bound's.
  const int top =
      std::min(127, std::ilogb(static_cast<double>(largest) * static_cast<double>(window_cells)) + 1);
  if (top < -126) return counts;  // sums too small for a normal binade
  const int start = std::ilogb(total / static_cast<double>(valid) * FLOAT_CELLS);
  t.e_lo = std::clamp(start, std::max(-126, top - levels_for(window_cells) + 1), top);
  t.levels = top - t.e_lo + 1;

  const int64_t rows_in = t.ib - t.ia;
  t.p_row = t.bb - t.ba + 1;
  t.width = c1 - c0;
  thread_local kept_scratch kept;
  auto* bytes = static_cast<uint32_t*>(
      kept.reserve(static_cast<size_t>(strip_bytes(t.levels, rows_in, t.bb - t.ba, c1 - c0))));
  if (bytes == nullptr) return counts;
  t.P = bytes;
  t.V = t.P + t.levels * rows_in * t.p_row;
  t.N = t.V + t.levels * (rows_in + 1) * t.width;
  t.r_row = t.N + (rows_in + 1) * t.width;
  for (int l = 0; l < t.levels; ++l) {
    for (int64_t c = c0; c < c1; ++c) t.V[l * (rows_in + 1) * t.width + (c - c0)] = 0;
    build_level(in, t, l, nodata, half_width);
  }
  build_counts(in, t, nodata, half_width);

  const int64_t budget =
      use == segment_use::always ? INT64_MAX : std::max(LEAST_ADDS, window_cells / ADDS_PER_WINDOW_CELLS);
  const walk_context w{in,
                       t,
                       nodata,
                       half_width,
                       budget,
                       t.e_lo + t.levels + 127,
                       std::ldexp(1.0f, t.e_lo),
                       (t.ib - t.ia) * t.p_row,
                       (t.ib - t.ia + 1) * t.width};
  struct lane {
    chain ch;
    int64_t next, end;  // the lane's columns still to start
    bool busy;
    stop_hints hints;
  };
  thread_local lane lanes[LANES];
  int64_t tried = 0, fell_back = 0;
  for (int64_t r = row_begin; r < row_end; ++r) {
    uint8_t* m = marks + (r - row_begin) * cols;
    float* line = out + (r - row_begin) * cols;
    const float* centre = band_row(in, r);
    const int64_t i_first = std::max<int64_t>(0, r - half_width);
    const int64_t i_last = std::min(in.grid_rows - 1, r + half_width);
    // Starts the lane's next window that needs a walk; empty centres are
    // written on the way. False when the lane has none left.
    const auto start_next = [&](lane& ln) {
      for (; ln.next < ln.end; ++ln.next) {
        const int64_t c = ln.next;
        if (!m[c]) continue;
        if (!cell_is_valid(centre[c], nodata)) {
          line[c] = nodata;
          m[c] = 0;
          ++counts.fast;
          --counts.direct;
          continue;
        }
        chain_start(ln.ch, w, r, c);
        ++ln.next;
        ++tried;
        return true;
      }
      return false;
    };
    int busy = 0;
    for (int k = 0; k < LANES; ++k) {
      lanes[k].next = c0 + (c1 - c0) * k / LANES;
      lanes[k].end = c0 + (c1 - c0) * (k + 1) / LANES;
      lanes[k].busy = start_next(lanes[k]);
      busy += lanes[k].busy;
    }
    while (busy > 0) {
      for (lane& ln : lanes) {
        if (!ln.busy || chain_step(ln.ch, w, ln.hints)) continue;
        const int64_t c = ln.ch.column;
        if (ln.ch.at == chain::state::done) {
          const uint32_t* n = t.N + (c - c0);
          const int64_t count =
              static_cast<uint32_t>(n[(i_last + 1 - t.ia) * t.width] - n[(i_first - t.ia) * t.width]);
          line[c] = ln.ch.s / window_count_as_float(count);
          m[c] = 0;
          ++counts.fast;
          --counts.direct;
        } else {
          ++fell_back;
        }
        ln.busy = start_next(ln);
        busy -= !ln.busy;
      }
    }
    if (use == segment_use::automatic && fell_back * FALLBACK_SHARE > tried) break;
  }
  return counts;
}

}  // namespace

int64_t segment_least_side(int lanes) {
  return lanes >= 16 ? LEAST_SIDE_16_LANES : lanes >= 8 ? LEAST_SIDE_8_LANES : LEAST_SIDE_4_LANES;
}

bool segment_sums_wanted(segment_use use, int64_t half_width, int lanes) {
  if (use == segment_use::never || window_side(half_width) > MOST_SIDE) return false;
  return use == segment_use::always || window_side(half_width) >= segment_least_side(lanes);
}

segment_counts segment_mean_band(const row_band& in, float* out, uint8_t* marks, int64_t row_begin,
                                 int64_t row_end, float nodata, int64_t half_width, int threads,
                                 segment_use use) {
  const int64_t cols = in.columns;
  if (cols == 0 || row_begin >= row_end || use == segment_use::never || window_side(half_width) > MOST_SIDE) {
    int64_t marked = 0;
    for (int64_t k = 0; k < (row_end - row_begin) * cols; ++k) marked += marks[k];
    return {0, marked};
  }
  // Strips as wide as the tables' bytes allow, at least one per thread.
  const int64_t rows_in =
      std::min(in.grid_rows, row_end + half_width) - std::max<int64_t>(0, row_begin - half_width);
  const int64_t levels = levels_for(cells_reached(in, half_width));
  const int64_t per_column = 4 * rows_in * (levels / BLOCK + levels + 2);
  const int64_t fixed = 4 * levels * rows_in * (2 * half_width / BLOCK + 3);
  int64_t width = std::max(LEAST_STRIP_COLUMNS, (TABLE_BYTES - fixed) / std::max<int64_t>(1, per_column));
  width = std::min(width, (cols + threads - 1) / std::max(1, threads));
  width = std::max<int64_t>(1, width);
  const int64_t strips = (cols + width - 1) / width;
  std::atomic<int64_t> fast{0}, direct{0};
  pool_run(strips, threads, [&](int64_t k) {
    const int64_t c0 = cols * k / strips;
    const int64_t c1 = cols * (k + 1) / strips;
    const segment_counts n =
        segment_strip(in, out, marks, row_begin, row_end, c0, c1, nodata, half_width, use);
    fast += n.fast;
    direct += n.direct;
  });
  return {fast.load(), direct.load()};
}
