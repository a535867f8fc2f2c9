#include "frontends/lua/patterns.hpp"

#include <cctype>
#include <cstddef>
#include <cstring>
#include <lua.hpp>

#include "frontends/lua/vm.hpp"

namespace lua {

namespace {

// Plain C below: errors leave through longjmp, so nothing here owns a destructor.

constexpr int kMaxCaptures = 32;
constexpr int kMaxMatchDepth = 200;
constexpr unsigned kStepsPerCheck = 1024;
constexpr std::ptrdiff_t kCapUnfinished = -1;
constexpr std::ptrdiff_t kCapPosition = -2;
constexpr const char* kSpecials = "^$*+?.([%-";

struct Capture {
  const char* init;
  std::ptrdiff_t len;
};

struct Matcher {
  const char* src_init;
  const char* src_end;
  const char* p_end;
  lua_State* L;
  int level;
  int depth;
  unsigned steps;
  Capture capture[kMaxCaptures];
};

unsigned char uc(char c) { return static_cast<unsigned char>(c); }

void step(Matcher* m) {
  if (++m->steps % kStepsPerCheck != 0) return;
  LuaVm& vm = LuaVm::of(m->L);
  if (vm.deadline_passed()) LuaVm::raise_timeout(m->L);
}

bool class_matches(int c, int cl) {
  bool res;
  switch (std::tolower(cl)) {
    case 'a':
      res = std::isalpha(c);
      break;
    case 'c':
      res = std::iscntrl(c);
      break;
    case 'd':
      res = std::isdigit(c);
      break;
    case 'g':
      res = std::isgraph(c);
      break;
    case 'l':
      res = std::islower(c);
      break;
    case 'p':
      res = std::ispunct(c);
      break;
    case 's':
      res = std::isspace(c);
      break;
    case 'u':
      res = std::isupper(c);
      break;
    case 'w':
      res = std::isalnum(c);
      break;
    case 'x':
      res = std::isxdigit(c);
      break;
    default:
      return cl == c;
  }
  return std::isupper(cl) ? !res : res;
}

// `p` at '[', `ec` at the closing ']'.
bool set_matches(int c, const char* p, const char* ec) {
  bool found = true;
  if (*(p + 1) == '^') {
    found = false;
    ++p;
  }
  while (++p < ec) {
    if (*p == '%') {
      ++p;
      if (class_matches(c, uc(*p))) return found;
    } else if (*(p + 1) == '-' && p + 2 < ec) {
      p += 2;
      if (uc(*(p - 2)) <= c && c <= uc(*p)) return found;
    } else if (uc(*p) == c) {
      return found;
    }
  }
  return !found;
}

// Past the single-character class at `p`.
const char* class_end(Matcher* m, const char* p) {
  const char c = *p++;
  if (c == '%') {
    if (p == m->p_end) luaL_error(m->L, "malformed pattern (ends with '%%')");
    return p + 1;
  }
  if (c == '[') {
    if (*p == '^') ++p;
    do {
      if (p == m->p_end) luaL_error(m->L, "malformed pattern (missing ']')");
      if (*(p++) == '%' && p < m->p_end) ++p;
    } while (*p != ']');
    return p + 1;
  }
  return p;
}

bool single_matches(Matcher* m, const char* s, const char* p, const char* ep) {
  if (s >= m->src_end) return false;
  const int c = uc(*s);
  switch (*p) {
    case '.':
      return true;
    case '%':
      return class_matches(c, uc(*(p + 1)));
    case '[':
      return set_matches(c, p, ep - 1);
    default:
      return uc(*p) == c;
  }
}

const char* match(Matcher* m, const char* s, const char* p);

const char* match_balance(Matcher* m, const char* s, const char* p) {
  if (p >= m->p_end - 1) luaL_error(m->L, "malformed pattern (missing arguments to '%%b')");
  if (s >= m->src_end || *s != *p) return nullptr;
  const char open = *p;
  const char close = *(p + 1);
  int depth = 1;
  while (++s < m->src_end) {
    step(m);
    if (*s == close) {
      if (--depth == 0) return s + 1;
    } else if (*s == open) {
      ++depth;
    }
  }
  return nullptr;
}

const char* max_expand(Matcher* m, const char* s, const char* p, const char* ep) {
  std::ptrdiff_t i = 0;
  while (single_matches(m, s + i, p, ep)) {
    step(m);
    ++i;
  }
  for (; i >= 0; --i) {
    step(m);
    if (const char* res = match(m, s + i, ep + 1)) return res;
  }
  return nullptr;
}

const char* min_expand(Matcher* m, const char* s, const char* p, const char* ep) {
  for (;;) {
    step(m);
    if (const char* res = match(m, s, ep + 1)) return res;
    if (!single_matches(m, s, p, ep)) return nullptr;
    ++s;
  }
}

const char* start_capture(Matcher* m, const char* s, const char* p, std::ptrdiff_t what) {
  if (m->level >= kMaxCaptures) luaL_error(m->L, "too many captures");
  m->capture[m->level].init = s;
  m->capture[m->level].len = what;
  ++m->level;
  const char* res = match(m, s, p);
  if (!res) --m->level;
  return res;
}

const char* end_capture(Matcher* m, const char* s, const char* p) {
  int l = m->level - 1;
  while (l >= 0 && m->capture[l].len != kCapUnfinished) --l;
  if (l < 0) luaL_error(m->L, "invalid pattern capture");
  m->capture[l].len = s - m->capture[l].init;
  const char* res = match(m, s, p);
  if (!res) m->capture[l].len = kCapUnfinished;
  return res;
}

int capture_index(Matcher* m, int digit) {
  const int l = digit - '1';
  if (l < 0 || l >= m->level || m->capture[l].len == kCapUnfinished) {
    luaL_error(m->L, "invalid capture index %%%d", l + 1);
  }
  return l;
}

const char* match_capture(Matcher* m, const char* s, int digit) {
  const int l = capture_index(m, digit);
  const auto len = static_cast<std::size_t>(m->capture[l].len);
  if (static_cast<std::size_t>(m->src_end - s) >= len &&
      std::memcmp(m->capture[l].init, s, len) == 0) {
    return s + len;
  }
  return nullptr;
}

const char* match(Matcher* m, const char* s, const char* p) {
  if (m->depth-- == 0) luaL_error(m->L, "pattern too complex");
  step(m);
  for (;;) {
    if (p == m->p_end) break;
    if (*p == '(') {
      s = *(p + 1) == ')' ? start_capture(m, s, p + 2, kCapPosition)
                          : start_capture(m, s, p + 1, kCapUnfinished);
      break;
    }
    if (*p == ')') {
      s = end_capture(m, s, p + 1);
      break;
    }
    if (*p == '$' && p + 1 == m->p_end) {
      if (s != m->src_end) s = nullptr;
      break;
    }
    if (*p == '%' && *(p + 1) == 'b') {
      s = match_balance(m, s, p + 2);
      if (!s) break;
      p += 4;
      continue;
    }
    if (*p == '%' && *(p + 1) == 'f') {
      p += 2;
      if (*p != '[') luaL_error(m->L, "missing '[' after '%%f' in pattern");
      const char* ep = class_end(m, p);
      const char prev = s == m->src_init ? '\0' : *(s - 1);
      const char here = s < m->src_end ? *s : '\0';
      if (!set_matches(uc(prev), p, ep - 1) && set_matches(uc(here), p, ep - 1)) {
        p = ep;
        continue;
      }
      s = nullptr;
      break;
    }
    if (*p == '%' && std::isdigit(uc(*(p + 1)))) {
      s = match_capture(m, s, uc(*(p + 1)));
      if (!s) break;
      p += 2;
      continue;
    }
    const char* ep = class_end(m, p);
    if (!single_matches(m, s, p, ep)) {
      if (*ep == '*' || *ep == '?' || *ep == '-') {
        p = ep + 1;
        continue;
      }
      s = nullptr;
      break;
    }
    if (*ep == '?') {
      if (const char* res = match(m, s + 1, ep + 1)) {
        s = res;
        break;
      }
      p = ep + 1;
      continue;
    }
    if (*ep == '+') {
      s = max_expand(m, s + 1, p, ep);
      break;
    }
    if (*ep == '*') {
      s = max_expand(m, s, p, ep);
      break;
    }
    if (*ep == '-') {
      s = min_expand(m, s, p, ep);
      break;
    }
    ++s;
    p = ep;
  }
  ++m->depth;
  return s;
}

void prepare(Matcher* m, lua_State* L, const char* s, std::size_t ls, const char* p,
             std::size_t lp) {
  m->L = L;
  m->src_init = s;
  m->src_end = s + ls;
  m->p_end = p + lp;
  m->steps = 0;
}

void reset(Matcher* m) {
  m->level = 0;
  m->depth = kMaxMatchDepth;
}

void push_capture(Matcher* m, int i, const char* s, const char* e) {
  if (i >= m->level) {
    if (i != 0) luaL_error(m->L, "invalid capture index %%%d", i + 1);
    lua_pushlstring(m->L, s, static_cast<std::size_t>(e - s));
    return;
  }
  const std::ptrdiff_t len = m->capture[i].len;
  if (len == kCapUnfinished) luaL_error(m->L, "unfinished capture");
  if (len == kCapPosition) {
    lua_pushinteger(m->L, (m->capture[i].init - m->src_init) + 1);
  } else {
    lua_pushlstring(m->L, m->capture[i].init, static_cast<std::size_t>(len));
  }
}

// Pushes the captures (the whole match when there are none and `s` is given).
int push_captures(Matcher* m, const char* s, const char* e) {
  const int n = (m->level == 0 && s) ? 1 : m->level;
  luaL_checkstack(m->L, n, "too many captures");
  for (int i = 0; i < n; ++i) push_capture(m, i, s, e);
  return n;
}

// A 1-based start position, negative counting from the end, clipped below at 1.
std::size_t start_position(lua_Integer pos, std::size_t len) {
  if (pos > 0) return static_cast<std::size_t>(pos);
  if (pos == 0) return 1;
  if (pos < -static_cast<lua_Integer>(len)) return 1;
  return len + static_cast<std::size_t>(pos) + 1;
}

bool has_specials(const char* p, std::size_t lp) {
  for (std::size_t i = 0; i < lp; ++i) {
    if (std::strchr(kSpecials, p[i]) != nullptr && p[i] != '\0') return true;
  }
  return false;
}

const char* plain_find(const char* s, std::size_t ls, const char* p, std::size_t lp) {
  if (lp == 0) return s;
  if (lp > ls) return nullptr;
  for (std::size_t i = 0; i + lp <= ls; ++i) {
    if (s[i] == p[0] && std::memcmp(s + i, p, lp) == 0) return s + i;
  }
  return nullptr;
}

int find_or_match(lua_State* L, bool find) {
  std::size_t ls = 0;
  std::size_t lp = 0;
  const char* s = luaL_checklstring(L, 1, &ls);
  const char* p = luaL_checklstring(L, 2, &lp);
  const std::size_t init = start_position(luaL_optinteger(L, 3, 1), ls);
  if (init > ls + 1) {
    luaL_pushfail(L);
    return 1;
  }
  if (find && (lua_toboolean(L, 4) || !has_specials(p, lp))) {
    if (const char* at = plain_find(s + init - 1, ls - init + 1, p, lp)) {
      lua_pushinteger(L, static_cast<lua_Integer>(at - s) + 1);
      lua_pushinteger(L, static_cast<lua_Integer>(at - s + lp));
      return 2;
    }
    luaL_pushfail(L);
    return 1;
  }
  Matcher m;
  const bool anchor = lp > 0 && *p == '^';
  if (anchor) {
    ++p;
    --lp;
  }
  prepare(&m, L, s, ls, p, lp);
  const char* s1 = s + init - 1;
  do {
    reset(&m);
    if (const char* e = match(&m, s1, p)) {
      if (find) {
        lua_pushinteger(L, static_cast<lua_Integer>(s1 - s) + 1);
        lua_pushinteger(L, static_cast<lua_Integer>(e - s));
        return push_captures(&m, nullptr, nullptr) + 2;
      }
      return push_captures(&m, s1, e);
    }
  } while (s1++ < m.src_end && !anchor);
  luaL_pushfail(L);
  return 1;
}

int bounded_find(lua_State* L) { return find_or_match(L, true); }
int bounded_match(lua_State* L) { return find_or_match(L, false); }

struct GmatchState {
  std::size_t src;        // offset of the next try
  std::ptrdiff_t last;    // end offset of the last match, -1 for none
};

// Upvalues: the subject, the pattern, the state.
int gmatch_next(lua_State* L) {
  std::size_t ls = 0;
  std::size_t lp = 0;
  const char* s = lua_tolstring(L, lua_upvalueindex(1), &ls);
  const char* p = lua_tolstring(L, lua_upvalueindex(2), &lp);
  auto* state = static_cast<GmatchState*>(lua_touserdata(L, lua_upvalueindex(3)));
  Matcher m;
  prepare(&m, L, s, ls, p, lp);
  for (const char* src = s + state->src; src <= m.src_end; ++src) {
    reset(&m);
    const char* e = match(&m, src, p);
    if (e && (state->last < 0 || e != s + state->last)) {
      state->src = static_cast<std::size_t>(e - s);
      state->last = e - s;
      return push_captures(&m, src, e);
    }
  }
  state->src = ls + 1;
  return 0;
}

int bounded_gmatch(lua_State* L) {
  std::size_t ls = 0;
  luaL_checklstring(L, 1, &ls);
  luaL_checkstring(L, 2);
  std::size_t init = start_position(luaL_optinteger(L, 3, 1), ls);
  if (init > ls + 1) init = ls + 1;
  lua_settop(L, 2);
  auto* state = static_cast<GmatchState*>(lua_newuserdatauv(L, sizeof(GmatchState), 0));
  state->src = init - 1;
  state->last = -1;
  lua_pushcclosure(L, gmatch_next, 3);
  return 1;
}

void add_replacement_text(Matcher* m, luaL_Buffer* b, const char* s, const char* e) {
  std::size_t l = 0;
  lua_State* L = m->L;
  const char* news = lua_tolstring(L, 3, &l);
  const char* end = news + l;
  for (const char* p; (p = static_cast<const char*>(std::memchr(news, '%', end - news)));) {
    luaL_addlstring(b, news, static_cast<std::size_t>(p - news));
    ++p;
    if (*p == '%') {
      luaL_addchar(b, *p);
    } else if (*p == '0') {
      luaL_addlstring(b, s, static_cast<std::size_t>(e - s));
    } else if (std::isdigit(uc(*p))) {
      push_capture(m, *p - '1', s, e);
      luaL_tolstring(L, -1, nullptr);
      lua_remove(L, -2);
      luaL_addvalue(b);
    } else {
      luaL_error(L, "invalid use of '%c' in replacement string", '%');
    }
    news = p + 1;
  }
  luaL_addlstring(b, news, static_cast<std::size_t>(end - news));
}

// False when the match is kept as it was.
bool add_replacement(Matcher* m, luaL_Buffer* b, const char* s, const char* e, int kind) {
  lua_State* L = m->L;
  if (kind == LUA_TFUNCTION) {
    lua_pushvalue(L, 3);
    const int n = push_captures(m, s, e);
    lua_call(L, n, 1);
  } else if (kind == LUA_TTABLE) {
    push_capture(m, 0, s, e);
    lua_gettable(L, 3);
  } else {
    add_replacement_text(m, b, s, e);
    return true;
  }
  if (!lua_toboolean(L, -1)) {
    lua_pop(L, 1);
    luaL_addlstring(b, s, static_cast<std::size_t>(e - s));
    return false;
  }
  if (!lua_isstring(L, -1)) {
    return luaL_error(L, "invalid replacement value (a %s)", luaL_typename(L, -1)) != 0;
  }
  luaL_addvalue(b);
  return true;
}

int bounded_gsub(lua_State* L) {
  std::size_t ls = 0;
  std::size_t lp = 0;
  const char* src = luaL_checklstring(L, 1, &ls);
  const char* p = luaL_checklstring(L, 2, &lp);
  const int kind = lua_type(L, 3);
  const lua_Integer max_n = luaL_optinteger(L, 4, static_cast<lua_Integer>(ls) + 1);
  luaL_argexpected(L,
                   kind == LUA_TNUMBER || kind == LUA_TSTRING || kind == LUA_TFUNCTION ||
                       kind == LUA_TTABLE,
                   3, "string/function/table");
  const bool anchor = lp > 0 && *p == '^';
  if (anchor) {
    ++p;
    --lp;
  }
  Matcher m;
  prepare(&m, L, src, ls, p, lp);
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  const char* last = nullptr;
  lua_Integer n = 0;
  bool changed = false;
  while (n < max_n) {
    reset(&m);
    const char* e = match(&m, src, p);
    if (e && e != last) {
      ++n;
      changed = add_replacement(&m, &b, src, e, kind) || changed;
      src = last = e;
    } else if (src < m.src_end) {
      step(&m);
      luaL_addchar(&b, *src++);
    } else {
      break;
    }
    if (anchor) break;
  }
  if (!changed) {
    lua_pushvalue(L, 1);
  } else {
    luaL_addlstring(&b, src, static_cast<std::size_t>(m.src_end - src));
    luaL_pushresult(&b);
  }
  lua_pushinteger(L, n);
  return 2;
}

}  // namespace

void install_bounded_patterns(lua_State* L) {
  lua_getglobal(L, "string");
  lua_pushcfunction(L, bounded_find);
  lua_setfield(L, -2, "find");
  lua_pushcfunction(L, bounded_match);
  lua_setfield(L, -2, "match");
  lua_pushcfunction(L, bounded_gmatch);
  lua_setfield(L, -2, "gmatch");
  lua_pushcfunction(L, bounded_gsub);
  lua_setfield(L, -2, "gsub");
  lua_pop(L, 1);
}

}  // namespace lua
