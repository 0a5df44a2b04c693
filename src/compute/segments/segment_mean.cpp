#include "compute/segments/segment_mean.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>

#include "compute/direct/focal_mean_simd.h"
#include "compute/segments/level_values.h"
#include "compute/thread_pool.h"
#include "grid/grid_header.h"

namespace {

// A cell's value at a level when no stretch holding it may be taken whole:
// a stretch adds at most 2^23 - 1.
constexpr uint32_t STOP = LEVEL_STOP;

// Cells a block of a row's prefix sums covers; blocks are aligned to whole
// multiples of it in grid columns.
constexpr int64_t BLOCK = 8;

// Window rows, or blocks, one probe of the prefix sums may span: their
// values (each at most STOP) then sum below 2^32, so differences of the
// 32-bit prefix sums are exact.
constexpr int64_t SPAN = 511;

// Each thread's tables and walks stay within this many bytes where a strip
// of 64 output columns allows it. A strip builds one level's tables at a
// time, and within these bytes a level's tables mostly stay in the
// processor's second-level cache while the walks search them.
constexpr int64_t TABLE_BYTES = int64_t{3} << 20;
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

// level_values without vectors, where this build has none for the target.
void level_values_plain(const float* cells, int64_t n, float nodata, int e, uint32_t* r) {
  for (int64_t j = 0; j < n; ++j) r[j] = cell_is_valid(cells[j], nodata) ? level_value(cells[j], e) : 0;
}

// The tables of one strip: output columns [c0, c1), over input rows
// [ia, ib) and input blocks [ba, bb). P and V hold one level at a time:
// a window's sum never falls, so its chain passes the levels in order, and
// the strip's walks go on level by level (see segment_strip).
struct strip_tables {
  int64_t c0, c1;
  int64_t ia, ib;
  int64_t ba, bb;
  int e_lo;
  int levels;
  int64_t p_row;    // entries per row of the block prefix sums: bb - ba + 1
  int64_t width;    // output columns: c1 - c0
  uint32_t* P;      // [input row][block]
  uint32_t* V;      // [input row + 1][output column]: prefix sums down the rows
  uint32_t* N;      // [input row + 1][output column]: valid cells of window rows, likewise
  uint32_t* r_row;  // one row's level values over the strip's input blocks
};

int64_t table_cells(int64_t rows_in, int64_t blocks, int64_t width) {
  return rows_in * (blocks + 1) + 2 * width * (rows_in + 1) + blocks * BLOCK;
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
void build_level(const row_band& in, const strip_tables& t, int l, float nodata, int64_t half_width,
                 level_values_fn values) {
  const int e = t.e_lo + l;
  std::fill(t.V, t.V + t.width, 0u);
  const int64_t cols = in.columns;
  const int64_t j0 = t.ba * BLOCK;
  const int64_t blocks = t.bb - t.ba;
  uint32_t* r = t.r_row;
  for (int64_t i = t.ia; i < t.ib; ++i) {
    const float* line = band_row(in, i);
    const int64_t in_grid = std::min(cols, j0 + blocks * BLOCK) - j0;
    values(line + j0, in_grid, nodata, e, r);
    std::fill(r + in_grid, r + blocks * BLOCK, 0u);  // past the grid's last column
    uint32_t* p = t.P + (i - t.ia) * t.p_row;
    uint32_t acc = 0;
    p[0] = 0;
    for (int64_t k = 0; k < blocks; ++k) {
      uint32_t s = 0;
      for (int64_t q = 0; q < BLOCK; ++q) s += r[k * BLOCK + q];  // at most BLOCK * 2^23
      acc += std::min(s, STOP);
      p[k + 1] = acc;
    }
    // Each output column's window row.
    uint32_t* v = t.V + (i - t.ia) * t.width;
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
  enum class state { none, below, rows, blocks, done, failed };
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
  int level;       // the level whose tables are built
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

// The level of a sum at or above the lowest level.
int level_of(float s, const walk_context& w) { return static_cast<int>(bits_of(s) >> 23) - 127 - w.t.e_lo; }

// Whether the walk may search the tables built: false, having ended the
// walk as failed, when its sum has left the levels kept, and false, the
// walk waiting, while its sum lies at a level above them.
bool at_built_level(chain& ch, const walk_context& w) {
  const int l = level_of(ch.s, w);
  if (l >= w.t.levels) ch.at = chain::state::failed;
  return l == w.level;
}

// The units a sum with these bits may still take without leaving its
// binade: 2^24 - 1 - m, m being its significand.
uint32_t room_in_binade(uint32_t bits) { return 0x7fffffu - (bits & 0x7fffffu); }

// Takes one step; false once the walk has ended (state done or failed) or
// waits for the tables of a higher level.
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
      if (!at_built_level(ch, w)) return false;
      const uint32_t b = bits_of(ch.s);
      const uint32_t cap = room_in_binade(b);
      const uint32_t* v = t.V + (ch.column - t.c0) + (ch.i - t.ia) * t.width;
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
        if (!at_built_level(ch, w)) return false;
        const uint32_t b = bits_of(ch.s);
        const uint32_t cap = room_in_binade(b);
        const uint32_t* p = t.P + (ch.i - t.ia) * t.p_row + (ch.j / BLOCK - t.ba);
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

// The bytes of a strip's walks (one per output cell), then its tables.
int64_t walk_bytes(int64_t out_rows, int64_t width) {
  return out_rows * width * static_cast<int64_t>(sizeof(chain));
}
int64_t strip_bytes(int64_t out_rows, int64_t rows_in, int64_t blocks, int64_t width) {
  return walk_bytes(out_rows, width) + 4 * table_cells(rows_in, blocks, width);
}

// Computes the marked cells of one strip, or leaves them all marked when
// its cells do not allow the sums or its tables cannot be had.
segment_counts segment_strip(const row_band& in, float* out, uint8_t* marks, int64_t row_begin,
                             int64_t row_end, int64_t c0, int64_t c1, float nodata, int64_t half_width,
                             segment_use use, level_values_fn values) {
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
  const int64_t out_rows = row_end - row_begin;
  t.p_row = t.bb - t.ba + 1;
  t.width = c1 - c0;
  // The walks first, then the tables (the walks' fields are 8 bytes wide).
  const int64_t walks = out_rows * t.width;
  // Reserved at the whole budget at once: strips of a few columns more or
  // less would otherwise take new memory band after band, and the memory
  // given back is not always the system's again.
  thread_local kept_scratch kept;
  auto* bytes = static_cast<uint8_t*>(kept.reserve(
      static_cast<size_t>(std::max(TABLE_BYTES, strip_bytes(out_rows, rows_in, t.bb - t.ba, t.width)))));
  if (bytes == nullptr) return counts;
  chain* chains = reinterpret_cast<chain*>(bytes);
  t.P = reinterpret_cast<uint32_t*>(bytes + walk_bytes(out_rows, t.width));
  t.V = t.P + rows_in * t.p_row;
  t.N = t.V + (rows_in + 1) * t.width;
  t.r_row = t.N + (rows_in + 1) * t.width;
  build_counts(in, t, nodata, half_width);

  const int64_t budget =
      use == segment_use::always ? INT64_MAX : std::max(LEAST_ADDS, window_cells / ADDS_PER_WINDOW_CELLS);
  walk_context w{in, t, nodata, half_width, budget, t.e_lo + t.levels + 127, std::ldexp(1.0f, t.e_lo), -1};
  int64_t tried = 0, fell_back = 0;
  // Writes a finished walk's mean, or counts a failed one, whose cell stays
  // marked for the direct sums.
  const auto settle = [&](chain& ch, int64_t r) {
    if (ch.at == chain::state::done) {
      const int64_t c = ch.column;
      const uint32_t* n = t.N + (c - c0);
      const int64_t i_first = std::max<int64_t>(0, r - half_width);
      const int64_t count =
          static_cast<uint32_t>(n[(ch.i_last + 1 - t.ia) * t.width] - n[(i_first - t.ia) * t.width]);
      out[(r - row_begin) * cols + c] = ch.s / window_count_as_float(count);
      marks[(r - row_begin) * cols + c] = 0;
      ++counts.fast;
      --counts.direct;
      ch.at = chain::state::none;
    } else if (ch.at == chain::state::failed) {
      ++fell_back;
      ch.at = chain::state::none;
    }
  };

  // Every walk starts below the levels, in float, needing no table.
  stop_hints unused;
  for (int64_t r = row_begin; r < row_end; ++r) {
    uint8_t* m = marks + (r - row_begin) * cols;
    const float* centre = band_row(in, r);
    for (int64_t c = c0; c < c1; ++c) {
      chain& ch = chains[(r - row_begin) * t.width + (c - c0)];
      ch.at = chain::state::none;
      if (!m[c]) continue;
      if (!cell_is_valid(centre[c], nodata)) {
        out[(r - row_begin) * cols + c] = nodata;
        m[c] = 0;
        ++counts.fast;
        --counts.direct;
        continue;
      }
      chain_start(ch, w, r, c);
      ++tried;
      while (ch.at == chain::state::below && chain_step(ch, w, unused)) {
      }
      settle(ch, r);
    }
  }

  // Then level by level: the tables of one level are built, and every walk
  // whose sum lies there goes on until its sum leaves the level or it ends.
  // Walks at higher levels wait; a walk's sum never returns to a level
  // passed.
  struct lane {
    chain* ch;
    int64_t next, end;  // the lane's columns still to look at
    bool busy;
    stop_hints hints;
  };
  thread_local lane lanes[LANES];
  for (int l = 0; l < t.levels; ++l) {
    if (use == segment_use::automatic && fell_back * FALLBACK_SHARE > tried) break;
    w.level = l;
    bool waiting = false;
    for (int64_t k = 0; k < walks && !waiting; ++k)
      waiting = chains[k].at != chain::state::none && level_of(chains[k].s, w) == l;
    if (!waiting) continue;
    build_level(in, t, l, nodata, half_width, values);
    for (int64_t r = row_begin; r < row_end; ++r) {
      chain* row_chains = chains + (r - row_begin) * t.width;
      // Starts the lane's next walk at this level; false when it has none left.
      const auto start_next = [&](lane& ln) {
        for (; ln.next < ln.end; ++ln.next) {
          chain& ch = row_chains[ln.next];
          if (ch.at == chain::state::none || level_of(ch.s, w) != l) continue;
          ln.ch = &ch;
          ++ln.next;
          return true;
        }
        return false;
      };
      int busy = 0;
      for (int k = 0; k < LANES; ++k) {
        lanes[k].next = t.width * k / LANES;
        lanes[k].end = t.width * (k + 1) / LANES;
        lanes[k].busy = start_next(lanes[k]);
        busy += lanes[k].busy;
      }
      while (busy > 0) {
        for (lane& ln : lanes) {
          if (!ln.busy || chain_step(*ln.ch, w, ln.hints)) continue;
          settle(*ln.ch, r);
          ln.busy = start_next(ln);
          busy -= !ln.busy;
        }
      }
    }
  }
  // Walks still waiting (their sums left the levels kept, or the strip
  // stopped early) leave their cells to the direct sums.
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
                                 segment_use use, int64_t target) {
  const int64_t cols = in.columns;
  if (cols == 0 || row_begin >= row_end || use == segment_use::never || window_side(half_width) > MOST_SIDE) {
    int64_t marked = 0;
    for (int64_t k = 0; k < (row_end - row_begin) * cols; ++k) marked += marks[k];
    return {0, marked};
  }
  // Strips as wide as the bytes of the tables and walks allow, at least one
  // per thread.
  const int64_t rows_in =
      std::min(in.grid_rows, row_end + half_width) - std::max<int64_t>(0, row_begin - half_width);
  const int64_t out_rows = row_end - row_begin;
  const auto strip_need = [&](int64_t width) {
    const int64_t blocks = (width + 2 * half_width) / BLOCK + 2;  // at most, the ends unaligned
    return strip_bytes(out_rows, rows_in, blocks, width);
  };
  const int64_t per_column = strip_need(1) - strip_need(0);
  int64_t width = std::max<int64_t>(1, (TABLE_BYTES - strip_need(0)) / std::max<int64_t>(1, per_column));
  while (width > 1 && strip_need(width) > TABLE_BYTES) --width;  // the blocks' rounding
  width = std::max(LEAST_STRIP_COLUMNS, width);
  width = std::min(width, (cols + threads - 1) / std::max(1, threads));
  width = std::max<int64_t>(1, width);
  const int64_t strips = (cols + width - 1) / width;
  level_values_fn values = level_values_for(target);
  if (values == nullptr) values = level_values_plain;
  std::atomic<int64_t> fast{0}, direct{0};
  pool_run(strips, threads, [&](int64_t k) {
    const int64_t c0 = cols * k / strips;
    const int64_t c1 = cols * (k + 1) / strips;
    const segment_counts n =
        segment_strip(in, out, marks, row_begin, row_end, c0, c1, nodata, half_width, use, values);
    fast += n.fast;
    direct += n.direct;
  });
  return {fast.load(), direct.load()};
}
