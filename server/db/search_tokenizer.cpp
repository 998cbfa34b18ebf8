#include "db/search_tokenizer.h"

#include <sqlite3.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

namespace lumaret::server {

namespace {

fts5_api* fts5_of(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &stmt, nullptr) == SQLITE_OK) {
    sqlite3_bind_pointer(stmt, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
    sqlite3_step(stmt);
  }
  sqlite3_finalize(stmt);
  return api;
}

bool lower_ascii_letters(std::string_view word) {
  return std::all_of(word.begin(), word.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

// SQLite's Porter stemmer, reached through its "porter" tokenizer, one word at a time.
class Stemmer {
 public:
  explicit Stemmer(fts5_api* api) {
    void* context = nullptr;
    if (!api || api->xFindTokenizer(api, "porter", &context, &module_) != SQLITE_OK) return;
    if (module_.xCreate(context, nullptr, 0, &instance_) != SQLITE_OK) instance_ = nullptr;
  }
  ~Stemmer() {
    if (instance_) module_.xDelete(instance_);
  }
  Stemmer(const Stemmer&) = delete;
  Stemmer& operator=(const Stemmer&) = delete;

  // The stem of one word (nullopt if the stemmer is missing).
  std::optional<std::string> stem(std::string_view word) {
    if (!instance_) return std::nullopt;
    std::string out;
    module_.xTokenize(instance_, &out, 0, word.data(), static_cast<int>(word.size()),
                      [](void* ctx, int, const char* token, int n, int, int) {
                        auto* s = static_cast<std::string*>(ctx);
                        if (s->empty()) s->assign(token, static_cast<std::size_t>(n));
                        return SQLITE_OK;
                      });
    return out;
  }

 private:
  fts5_tokenizer module_{};
  Fts5Tokenizer* instance_ = nullptr;
};

// UTF-8 decoding of text the default tokenizer produced (valid by construction); an invalid
// byte is read as itself, which no script range holds.
char32_t next_code_point(std::string_view text, std::size_t& at) {
  const auto b = static_cast<unsigned char>(text[at]);
  int extra = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : 0;
  char32_t c = extra == 3 ? b & 0x07 : extra == 2 ? b & 0x0F : extra == 1 ? b & 0x1F : b;
  ++at;
  for (; extra > 0 && at < text.size(); --extra, ++at)
    c = (c << 6) | (static_cast<unsigned char>(text[at]) & 0x3F);
  return c;
}

// Letters of scripts that put no space between words: kana, CJK ideographs and their
// iteration marks, hangul syllables.
bool cjk(char32_t c) {
  return (c >= 0x3005 && c <= 0x3007) || (c >= 0x3040 && c <= 0x30FF) || (c >= 0x31F0 && c <= 0x31FF) ||
         (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7AF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFF66 && c <= 0xFF9F) || (c >= 0x20000 && c <= 0x3134F);
}

struct Tokenizer {
  fts5_tokenizer base_module{};
  Fts5Tokenizer* base = nullptr;
  Stemmer stemmer;
  explicit Tokenizer(fts5_api* api) : stemmer(api) {}
};

using TokenCallback = int (*)(void*, int, const char*, int, int, int);

// One call of the tokenizer: what the default tokenizer yields, passed on with stems and
// character pairs added.
struct Pass {
  Tokenizer* tokenizer;
  void* context;
  TokenCallback emit;
  bool query;
  bool all_forms;  // a query string with the stem mark: every form of its words
  std::string scratch;
};

int emit_word(Pass& pass, std::string_view word, int start, int end) {
  const int n = static_cast<int>(word.size());
  if (pass.all_forms && stemmable(word)) {
    // The stem as a word and as a stem token, either at this place: the words whose stem it
    // is carry the token, and a word that is its own stem carries only itself.
    const std::string stem = pass.tokenizer->stemmer.stem(word).value_or(std::string(word));
    pass.scratch.assign(1, STEM_MARK).append(stem);
    int rc = pass.emit(pass.context, 0, stem.data(), static_cast<int>(stem.size()), start, end);
    if (rc != SQLITE_OK) return rc;
    return pass.emit(pass.context, FTS5_TOKEN_COLOCATED, pass.scratch.data(),
                     static_cast<int>(pass.scratch.size()), start, end);
  }
  int rc = pass.emit(pass.context, 0, word.data(), n, start, end);
  if (rc != SQLITE_OK || pass.query || !stemmable(word)) return rc;
  auto stem = pass.tokenizer->stemmer.stem(word);
  if (!stem || *stem == word) return rc;
  pass.scratch.assign(1, STEM_MARK).append(*stem);
  return pass.emit(pass.context, FTS5_TOKEN_COLOCATED, pass.scratch.data(),
                   static_cast<int>(pass.scratch.size()), start, end);
}

// A run of letters without word breaks as overlapping pairs; its last letter also alone
// (documents only: a query's run may end inside a document's).
int emit_cjk_run(Pass& pass, std::string_view token, const std::vector<std::size_t>& starts, int start,
                 int end) {
  const std::size_t letters = starts.size() - 1;  // `starts` ends with the run's end
  auto piece = [&](std::size_t from, std::size_t to) {
    return token.substr(starts[from], starts[to] - starts[from]);
  };
  if (letters == 1) {
    const std::string_view one = piece(0, 1);
    return pass.emit(pass.context, 0, one.data(), static_cast<int>(one.size()), start, end);
  }
  for (std::size_t i = 0; i + 1 < letters; ++i) {
    const std::string_view pair = piece(i, i + 2);
    int rc = pass.emit(pass.context, 0, pair.data(), static_cast<int>(pair.size()), start, end);
    if (rc != SQLITE_OK) return rc;
  }
  if (pass.query) return SQLITE_OK;
  const std::string_view last = piece(letters - 1, letters);
  return pass.emit(pass.context, FTS5_TOKEN_COLOCATED, last.data(), static_cast<int>(last.size()), start,
                   end);
}

int on_base_token(void* context, int, const char* text, int n, int start, int end) {
  Pass& pass = *static_cast<Pass*>(context);
  const std::string_view token(text, static_cast<std::size_t>(n));
  if (!has_cjk(token)) return emit_word(pass, token, start, end);
  // Split into runs of such letters and runs of others ("iphone用" is "iphone" and "用").
  std::size_t at = 0;
  while (at < token.size()) {
    std::size_t probe = at;
    const bool in_cjk = cjk(next_code_point(token, probe));
    std::vector<std::size_t> starts;  // of each letter, relative to the run
    std::size_t run_end = at;
    while (run_end < token.size()) {
      std::size_t next = run_end;
      if (cjk(next_code_point(token, next)) != in_cjk) break;
      starts.push_back(run_end - at);
      run_end = next;
    }
    starts.push_back(run_end - at);
    const std::string_view run = token.substr(at, run_end - at);
    const int rc = in_cjk ? emit_cjk_run(pass, run, starts, start, end) : emit_word(pass, run, start, end);
    if (rc != SQLITE_OK) return rc;
    at = run_end;
  }
  return SQLITE_OK;
}

int tokenizer_create(void* api_context, const char** args, int n_args, Fts5Tokenizer** out) {
  auto* api = static_cast<fts5_api*>(api_context);
  auto* t = new (std::nothrow) Tokenizer(api);
  if (!t) return SQLITE_NOMEM;
  void* base_context = nullptr;
  int rc = api->xFindTokenizer(api, "unicode61", &base_context, &t->base_module);
  if (rc == SQLITE_OK) rc = t->base_module.xCreate(base_context, args, n_args, &t->base);
  if (rc != SQLITE_OK) {
    delete t;
    return rc;
  }
  *out = reinterpret_cast<Fts5Tokenizer*>(t);
  return SQLITE_OK;
}

void tokenizer_delete(Fts5Tokenizer* p) {
  auto* t = reinterpret_cast<Tokenizer*>(p);
  if (t->base) t->base_module.xDelete(t->base);
  delete t;
}

int tokenizer_tokenize(Fts5Tokenizer* p, void* context, int flags, const char* text, int n,
                       TokenCallback emit) {
  auto* t = reinterpret_cast<Tokenizer*>(p);
  Pass pass{t, context, emit, (flags & FTS5_TOKENIZE_QUERY) != 0, false, {}};
  if (pass.query && n > 0 && text[0] == STEM_MARK) {
    pass.all_forms = true;
    ++text;
    --n;
  }
  return t->base_module.xTokenize(t->base, &pass, flags, text, n, on_base_token);
}

int add_to_connection(sqlite3* db, char**, const sqlite3_api_routines*) { return add_search_tokenizer(db); }

}  // namespace

int add_search_tokenizer(sqlite3* db) {
  fts5_api* api = fts5_of(db);
  if (!api) return SQLITE_ERROR;
  fts5_tokenizer module{tokenizer_create, tokenizer_delete, tokenizer_tokenize};
  return api->xCreateTokenizer(api, SEARCH_TOKENIZER.data(), api, &module, nullptr);
}

void register_search_tokenizer() {
  static std::once_flag once;
  std::call_once(once, [] {
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(reinterpret_cast<void*>(add_to_connection)));
  });
}

bool stemmable(std::string_view word) {
  return word.size() >= 3 && word.size() <= 64 && lower_ascii_letters(word);
}

std::string word_stem(std::string_view word) {
  if (!stemmable(word)) return std::string(word);
  // A connection of this thread's own lends its stemmer.
  struct Own {
    sqlite3* db = nullptr;
    std::unique_ptr<Stemmer> stemmer;
    Own() {
      if (sqlite3_open(":memory:", &db) == SQLITE_OK) stemmer = std::make_unique<Stemmer>(fts5_of(db));
    }
    ~Own() {
      stemmer.reset();
      sqlite3_close(db);
    }
  };
  thread_local Own own;
  if (!own.stemmer) return std::string(word);
  return own.stemmer->stem(word).value_or(std::string(word));
}

bool has_cjk(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    if (static_cast<unsigned char>(text[at]) < 0x80) {
      ++at;
      continue;
    }
    if (cjk(next_code_point(text, at))) return true;
  }
  return false;
}

bool single_cjk_letter(std::string_view text) {
  if (text.empty()) return false;
  std::size_t at = 0;
  return cjk(next_code_point(text, at)) && at == text.size();
}

std::string word_parts(std::string_view raw) {
  auto punctuation = [](unsigned char c) {
    return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') ||
           (c >= '{' && c <= '~');
  };
  auto space = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  std::string out;
  std::size_t at = 0;
  while (at < raw.size()) {
    while (at < raw.size() && space(static_cast<unsigned char>(raw[at]))) ++at;
    std::size_t end = at;
    while (end < raw.size() && !space(static_cast<unsigned char>(raw[end]))) ++end;
    // The runs between punctuation inside this word, when there are two or more.
    std::vector<std::string_view> runs;
    for (std::size_t i = at; i < end;) {
      while (i < end && punctuation(static_cast<unsigned char>(raw[i]))) ++i;
      std::size_t j = i;
      while (j < end && !punctuation(static_cast<unsigned char>(raw[j]))) ++j;
      if (j > i) runs.push_back(raw.substr(i, j - i));
      i = j;
    }
    if (runs.size() >= 2)
      for (std::string_view run : runs) {
        std::string part;
        // Lower-casing of ASCII only: a part is searched as the default tokenizer folds it.
        for (char c : run) part += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        if (part.size() < 2) continue;
        if (!out.empty()) out += ' ';
        out += part;
      }
    at = end;
  }
  return out;
}

}  // namespace lumaret::server
