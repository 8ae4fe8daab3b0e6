#include "services/sql_functions.h"

#include <sqlite3.h>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

namespace qm {
namespace {

// Work between two looks at the clock: a few milliseconds at most.
constexpr std::uint64_t kStepsBetweenLooks = 1 << 16;
constexpr std::int64_t kFirstSearchWindow = 256;
constexpr std::int64_t kSearchWindow = std::int64_t(1) << 20;

// How LIKE and GLOB read a pattern.
struct CompareInfo {
    unsigned match_all;  // "%" or "*"
    unsigned match_one;  // "_" or "?"
    unsigned match_set;  // "[" or 0
    bool no_case;        // ASCII letters only, as SQLite folds them
};
constexpr CompareInfo kLikeInfo{'%', '_', 0, true};
constexpr CompareInfo kGlobInfo{'*', '?', '[', false};

struct Registration {
    MustStop must_stop;
    void* self;
    int sides = 0;                      // trim: 1 the start, 2 the end
    const CompareInfo* info = nullptr;  // like and glob
    bool blobs_never_match = false;     // like and glob: as the library was built
};

// The clock of one call: counts its steps and asks the statement now and then.
class Budget {
public:
    explicit Budget(sqlite3_context* ctx) : reg_(static_cast<Registration*>(sqlite3_user_data(ctx))) {}
    // Whether the call must end, after `steps` more units of work.
    bool spent(std::uint64_t steps = 1) {
        if (stopped_) return true;
        steps_ += steps;
        if (steps_ < next_) return false;
        next_ = steps_ + kStepsBetweenLooks;
        stopped_ = reg_->must_stop(reg_->self);
        return stopped_;
    }
    bool stopped() const { return stopped_; }

private:
    Registration* reg_;
    std::uint64_t steps_ = 0;
    std::uint64_t next_ = 0;  // the first call looks
    bool stopped_ = false;
};

void end_stopped(sqlite3_context* ctx) { sqlite3_result_error_code(ctx, SQLITE_INTERRUPT); }

constexpr std::int64_t kNotFound = -1;
constexpr std::int64_t kStopped = -2;

// Where `needle` first occurs in `hay` at or after `from`: memmem, linear, over
// windows. The work is counted in bytes looked at, so a call that finds its
// needle at once (replace meeting millions of short matches) costs no look at
// the clock each time.
std::int64_t find_bytes(const unsigned char* hay, std::int64_t size, std::int64_t from, const unsigned char* needle,
                        std::int64_t length, Budget& budget) {
    // The first window is small and each one after it twice as large: a match
    // near the start (replace meeting one every few bytes) looks at few bytes.
    // None is shorter than the needle, whose every window costs its length.
    const std::int64_t largest = std::max(kSearchWindow, length);
    std::int64_t window = std::max(kFirstSearchWindow, length);
    for (std::int64_t at = from; at + length <= size; at += window, window = std::min(window * 2, largest)) {
        if (budget.spent(0)) return kStopped;
        const std::int64_t span = std::min(size - at, window + length - 1);
        if (const void* found = memmem(hay + at, static_cast<size_t>(span), needle, static_cast<size_t>(length))) {
            const std::int64_t position = static_cast<const unsigned char*>(found) - hay;
            (void)budget.spent(static_cast<std::uint64_t>(position - at + length));  // looked at by the next call
            return position;
        }
        (void)budget.spent(static_cast<std::uint64_t>(span + length));  // looked at before the next window
    }
    return kNotFound;
}

bool continuation(unsigned char byte) { return (byte & 0xc0) == 0x80; }

// instr(X, Y): the 1-based position of Y's first occurrence in X, in characters
// for text and bytes for two blobs; 1 for an empty Y, 0 when not found.
void instr_function(sqlite3_context* ctx, int, sqlite3_value** argv) {
    const int hay_type = sqlite3_value_type(argv[0]);
    const int needle_type = sqlite3_value_type(argv[1]);
    if (hay_type == SQLITE_NULL || needle_type == SQLITE_NULL) return;
    sqlite3_value* hay_value = argv[0];
    sqlite3_value* needle_value = argv[1];
    sqlite3_value* copies[2] = {nullptr, nullptr};
    const bool text = !(hay_type == SQLITE_BLOB && needle_type == SQLITE_BLOB);
    if (text && (hay_type == SQLITE_BLOB || needle_type == SQLITE_BLOB)) {
        // One blob and one text: both read as text, as SQLite does, on copies.
        hay_value = copies[0] = sqlite3_value_dup(argv[0]);
        needle_value = copies[1] = sqlite3_value_dup(argv[1]);
    }
    auto read = [text](sqlite3_value* v) {
        return v ? static_cast<const unsigned char*>(text ? sqlite3_value_text(v) : sqlite3_value_blob(v)) : nullptr;
    };
    const unsigned char* hay = read(hay_value);
    const std::int64_t hay_size = hay_value ? sqlite3_value_bytes(hay_value) : 0;
    const unsigned char* needle = read(needle_value);
    const std::int64_t needle_size = needle_value ? sqlite3_value_bytes(needle_value) : 0;
    if (needle_size == 0 && needle_value) {
        sqlite3_result_int(ctx, 1);
    } else if (!needle || (hay_size && !hay)) {
        sqlite3_result_error_nomem(ctx);
    } else if (text && continuation(needle[0])) {
        // SQLite steps from one character's start to the next: only the first
        // byte, whatever it is, is looked at that is not a character's start.
        sqlite3_result_int(ctx, needle_size <= hay_size && std::memcmp(hay, needle, needle_size) == 0 ? 1 : 0);
    } else {
        Budget budget(ctx);
        const std::int64_t at = find_bytes(hay, hay_size, 0, needle, needle_size, budget);
        if (at == kStopped) {
            end_stopped(ctx);
        } else if (at == kNotFound) {
            sqlite3_result_int(ctx, 0);
        } else if (!text) {
            sqlite3_result_int64(ctx, at + 1);
        } else {
            std::int64_t position = 1;
            for (std::int64_t i = 1; i <= at; ++i) position += continuation(hay[i]) ? 0 : 1;
            sqlite3_result_int64(ctx, position);
        }
    }
    sqlite3_value_free(copies[0]);
    sqlite3_value_free(copies[1]);
}

// A text built in SQLite's memory, handed over whole.
class Output {
public:
    ~Output() { sqlite3_free(data_); }
    bool append(const unsigned char* bytes, std::int64_t size) {
        if (size == 0) return true;
        if (size_ + size > capacity_) {
            const std::int64_t wanted = std::max(size_ + size + 1, capacity_ * 2);
            auto* grown = static_cast<unsigned char*>(sqlite3_realloc64(data_, static_cast<sqlite3_uint64>(wanted)));
            if (!grown) return false;
            data_ = grown;
            capacity_ = wanted;
        }
        std::memcpy(data_ + size_, bytes, static_cast<size_t>(size));
        size_ += size;
        return true;
    }
    std::int64_t size() const { return size_; }
    void result(sqlite3_context* ctx) {
        if (!data_ && !append(reinterpret_cast<const unsigned char*>(""), 0)) return sqlite3_result_error_nomem(ctx);
        sqlite3_result_text64(ctx, data_ ? reinterpret_cast<char*>(std::exchange(data_, nullptr)) : "",
                              static_cast<sqlite3_uint64>(size_), size_ ? sqlite3_free : SQLITE_TRANSIENT, SQLITE_UTF8);
    }

private:
    unsigned char* data_ = nullptr;
    std::int64_t size_ = 0;
    std::int64_t capacity_ = 0;
};

// replace(X, Y, Z): every occurrence of Y in X, left to right, byte by byte, made Z.
void replace_function(sqlite3_context* ctx, int, sqlite3_value** argv) {
    const auto* str = sqlite3_value_text(argv[0]);
    if (!str) return;
    const std::int64_t str_size = sqlite3_value_bytes(argv[0]);
    const auto* pattern = sqlite3_value_text(argv[1]);
    if (!pattern) return;
    if (pattern[0] == 0) return sqlite3_result_value(ctx, argv[0]);
    const std::int64_t pattern_size = sqlite3_value_bytes(argv[1]);
    const auto* with = sqlite3_value_text(argv[2]);
    if (!with) return;
    const std::int64_t with_size = sqlite3_value_bytes(argv[2]);
    const std::int64_t limit = sqlite3_limit(sqlite3_context_db_handle(ctx), SQLITE_LIMIT_LENGTH, -1);
    Budget budget(ctx);
    Output out;
    std::int64_t i = 0;
    for (;;) {
        const std::int64_t at = find_bytes(str, str_size, i, pattern, pattern_size, budget);
        if (at == kStopped) return end_stopped(ctx);
        const std::int64_t copied = (at == kNotFound ? str_size : at) - i;
        if (out.size() + copied + (at == kNotFound ? 0 : with_size) > limit) return sqlite3_result_error_toobig(ctx);
        if (!out.append(str + i, copied)) return sqlite3_result_error_nomem(ctx);
        if (at == kNotFound) break;
        if (!out.append(with, with_size)) return sqlite3_result_error_nomem(ctx);
        i = at + pattern_size;
    }
    out.result(ctx);
}

// One UTF-8 character's bytes, as SQLite skips them: a lead byte and every continuation byte after it.
const unsigned char* skip_utf8(const unsigned char* z) {
    if (*(z++) >= 0xc0)
        while (continuation(*z)) ++z;
    return z;
}

// trim(X, Y), ltrim and rtrim: the characters of Y (up to a NUL) taken off X's
// start, end or both, each time the first of Y's characters that fits.
void trim_function(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return;
    const auto* in = sqlite3_value_text(argv[0]);
    if (!in) return;
    std::int64_t size = sqlite3_value_bytes(argv[0]);
    const auto* set = argc > 1 ? sqlite3_value_text(argv[1]) : reinterpret_cast<const unsigned char*>(" ");
    if (!set) return;
    struct Char {
        const unsigned char* bytes;
        std::int64_t size;
    };
    Budget budget(ctx);
    std::int64_t count = 0;
    for (const unsigned char* z = set; *z; z = skip_utf8(z)) ++count;
    Char* chars =
        count ? static_cast<Char*>(sqlite3_malloc64(sizeof(Char) * static_cast<sqlite3_uint64>(count))) : nullptr;
    if (count && !chars) return sqlite3_result_error_nomem(ctx);
    std::int64_t n = 0;
    for (const unsigned char* z = set; *z; ++n) {
        const unsigned char* next = skip_utf8(z);
        chars[n] = {z, next - z};
        z = next;
    }
    const int sides = static_cast<Registration*>(sqlite3_user_data(ctx))->sides;
    // Which of Y's characters lies at the start (or end) of what is left: the
    // first in Y's order; -1 when none, -2 when stopped.
    auto first_fitting = [&](bool at_end) -> std::int64_t {
        for (std::int64_t i = 0; i < count; ++i) {
            if (budget.spent()) return -2;
            const Char& c = chars[i];
            if (c.size <= size && std::memcmp(at_end ? in + size - c.size : in, c.bytes, c.size) == 0) return i;
        }
        return -1;
    };
    bool stopped = false;
    for (const bool at_end : {false, true}) {
        if (!(sides & (at_end ? 2 : 1))) continue;
        while (size > 0 && !stopped) {
            const std::int64_t found = first_fitting(at_end);
            stopped = found == -2;
            if (found < 0) break;
            if (!at_end) in += chars[found].size;
            size -= chars[found].size;
        }
    }
    sqlite3_free(chars);
    if (stopped) return end_stopped(ctx);
    sqlite3_result_text64(ctx, reinterpret_cast<const char*>(in), static_cast<sqlite3_uint64>(size), SQLITE_TRANSIENT,
                          SQLITE_UTF8);
}

// ---- like and glob ----

constexpr unsigned char kUtf8Trans1[] = {
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
    0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f,
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x00, 0x01, 0x02, 0x03, 0x00, 0x01, 0x00, 0x00,
};

// One character, as SQLite reads it: overlong forms, surrogates and the two
// non-characters read as U+FFFD.
unsigned read_utf8(const unsigned char*& z) {
    unsigned c = *(z++);
    if (c >= 0xc0) {
        c = kUtf8Trans1[c - 0xc0];
        while (continuation(*z)) c = (c << 6) + (0x3f & *(z++));
        if (c < 0x80 || (c & 0xFFFFF800) == 0xD800 || (c & 0xFFFFFFFE) == 0xFFFE) c = 0xFFFD;
    }
    return c;
}

unsigned to_lower(unsigned c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }
unsigned to_upper(unsigned c) { return c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c; }

enum Match { kMatch = 0, kNoMatch = 1, kNoWildcardMatch = 2, kMatchStopped = 3 };

// SQLite's pattern compare, step for step, with a look at the clock as it goes:
// with "%" it tries every place of the string, each with the rest of the pattern.
int pattern_compare(const unsigned char* pattern, const unsigned char* string, const CompareInfo& info,
                    unsigned match_other, Budget& budget) {
    const unsigned match_one = info.match_one;
    const unsigned match_all = info.match_all;
    const unsigned char* escaped = nullptr;  // one past the last escaped pattern character
    unsigned c;
    unsigned c2;
    while ((c = read_utf8(pattern)) != 0) {
        if (budget.spent()) return kMatchStopped;
        if (c == match_all) {
            // Several "%" are one; each "_" among them takes one character of the string.
            while ((c = read_utf8(pattern)) == match_all || (c == match_one && match_one != 0)) {
                if (c == match_one && read_utf8(string) == 0) return kNoWildcardMatch;
            }
            if (c == 0) return kMatch;
            if (c == match_other) {
                if (info.match_set == 0) {
                    c = read_utf8(pattern);
                    if (c == 0) return kNoWildcardMatch;
                } else {
                    // "[...]" right after the "*": tried at every place.
                    while (*string) {
                        if (budget.spent()) return kMatchStopped;
                        const int match = pattern_compare(pattern - 1, string, info, match_other, budget);
                        if (match != kNoMatch) return match;
                        string = skip_utf8(string);
                    }
                    return kNoWildcardMatch;
                }
            }
            // c is the pattern's first character past the "%": the rest of the
            // pattern is tried from each place of the string that holds it.
            if (c < 0x80) {
                char stop[3] = {};
                if (info.no_case) {
                    stop[0] = static_cast<char>(to_upper(c));
                    stop[1] = static_cast<char>(to_lower(c));
                } else {
                    stop[0] = static_cast<char>(c);
                }
                for (;;) {
                    const size_t skipped = std::strcspn(reinterpret_cast<const char*>(string), stop);
                    string += skipped;
                    if (budget.spent(1 + skipped / 64)) return kMatchStopped;
                    if (string[0] == 0) break;
                    ++string;
                    const int match = pattern_compare(pattern, string, info, match_other, budget);
                    if (match != kNoMatch) return match;
                }
            } else {
                while ((c2 = read_utf8(string)) != 0) {
                    if (budget.spent()) return kMatchStopped;
                    if (c2 != c) continue;
                    const int match = pattern_compare(pattern, string, info, match_other, budget);
                    if (match != kNoMatch) return match;
                }
            }
            return kNoWildcardMatch;
        }
        if (c == match_other) {
            if (info.match_set == 0) {
                c = read_utf8(pattern);
                if (c == 0) return kNoMatch;
                escaped = pattern;
            } else {
                unsigned prior_c = 0;
                bool seen = false;
                bool invert = false;
                c = read_utf8(string);
                if (c == 0) return kNoMatch;
                c2 = read_utf8(pattern);
                if (c2 == '^') {
                    invert = true;
                    c2 = read_utf8(pattern);
                }
                if (c2 == ']') {
                    if (c == ']') seen = true;
                    c2 = read_utf8(pattern);
                }
                while (c2 && c2 != ']') {
                    if (c2 == '-' && pattern[0] != ']' && pattern[0] != 0 && prior_c > 0) {
                        c2 = read_utf8(pattern);
                        if (c >= prior_c && c <= c2) seen = true;
                        prior_c = 0;
                    } else {
                        if (c == c2) seen = true;
                        prior_c = c2;
                    }
                    c2 = read_utf8(pattern);
                }
                if (c2 == 0 || seen == invert) return kNoMatch;
                continue;
            }
        }
        c2 = read_utf8(string);
        if (c == c2) continue;
        if (info.no_case && to_lower(c) == to_lower(c2) && c < 0x80 && c2 < 0x80) continue;
        if (c == match_one && pattern != escaped && c2 != 0) continue;
        return kNoMatch;
    }
    return *string == 0 ? kMatch : kNoMatch;
}

// Characters before the first NUL, as SQLite counts them.
int utf8_chars(const unsigned char* z) {
    int n = 0;
    for (; *z; z = skip_utf8(z)) ++n;
    return n;
}

// like(P, S[, E]) and glob(P, S): whether S fits the pattern P.
void like_function(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    const auto* reg = static_cast<Registration*>(sqlite3_user_data(ctx));
    CompareInfo info = *reg->info;
    if (reg->blobs_never_match &&
        (sqlite3_value_type(argv[0]) == SQLITE_BLOB || sqlite3_value_type(argv[1]) == SQLITE_BLOB))
        return sqlite3_result_int(ctx, 0);
    const auto* pattern = sqlite3_value_text(argv[0]);
    const auto* string = sqlite3_value_text(argv[1]);
    // SQLite's own bound on the pattern, kept: a page's pattern means the same here.
    if (sqlite3_value_bytes(argv[0]) >
        sqlite3_limit(sqlite3_context_db_handle(ctx), SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1))
        return sqlite3_result_error(ctx, "LIKE or GLOB pattern too complex", -1);
    unsigned escape = info.match_set;
    if (argc == 3) {
        const auto* given = sqlite3_value_text(argv[2]);
        if (!given) return;
        if (utf8_chars(given) != 1)
            return sqlite3_result_error(ctx, "ESCAPE expression must be a single character", -1);
        escape = read_utf8(given);
        if (escape == info.match_all) info.match_all = 0;
        if (escape == info.match_one) info.match_one = 0;
    }
    if (!pattern || !string) return;
    Budget budget(ctx);
    const int match = pattern_compare(pattern, string, info, escape, budget);
    if (match == kMatchStopped) return end_stopped(ctx);
    sqlite3_result_int(ctx, match == kMatch ? 1 : 0);
}

void forget(void* registration) { delete static_cast<Registration*>(registration); }

}  // namespace

int register_bounded_functions(sqlite3* db, MustStop must_stop, void* self) {
    const bool blobs_never_match = sqlite3_compileoption_used("LIKE_DOESNT_MATCH_BLOBS") != 0;
    struct Made {
        const char* name;
        int args;
        void (*call)(sqlite3_context*, int, sqlite3_value**);
        int sides;
        const CompareInfo* info;
    };
    const Made made[] = {
        {"instr", 2, instr_function, 0, nullptr},  {"replace", 3, replace_function, 0, nullptr},
        {"trim", 1, trim_function, 3, nullptr},    {"trim", 2, trim_function, 3, nullptr},
        {"ltrim", 1, trim_function, 1, nullptr},   {"ltrim", 2, trim_function, 1, nullptr},
        {"rtrim", 1, trim_function, 2, nullptr},   {"rtrim", 2, trim_function, 2, nullptr},
        {"like", 2, like_function, 0, &kLikeInfo}, {"like", 3, like_function, 0, &kLikeInfo},
        {"glob", 2, like_function, 0, &kGlobInfo},
    };
    for (const Made& m : made) {
        auto* reg = new Registration{must_stop, self, m.sides, m.info, blobs_never_match && m.info != nullptr};
        const int rc =
            sqlite3_create_function_v2(db, m.name, m.args, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, reg,
                                       m.call, nullptr, nullptr, forget);
        if (rc != SQLITE_OK) return rc;
    }
    return SQLITE_OK;
}

}  // namespace qm
