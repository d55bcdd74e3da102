/*
 * Turns preprocessed assembly text into a relocatable ELF object in two phases. run splits the
 * text into lines and ';'-separated statements and passes each one to statement_, which adds
 * bytes, relocations or symbol facts to the section chosen by the last .section. Symbols are keyed
 * by name, and each one records when it was first mentioned, whether by a label, a binding or type
 * directive, or a reference. finish_ then passes the sections, the sorted symbols and the
 * relocations to ElfBuilder, swapping symbol names for the indexes the builder returns. Beside the
 * object it lists the section names, the defined non-local symbols and the undefined symbols.
 */
#include "assembler.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "ipu_elf_testing/elf_builder.hpp"

namespace standin {
namespace {

using namespace ipu_elf::elf;
using ipu_elf_testing::ElfBuilder;
using ipu_elf_testing::RelocationEntry;
using ipu_elf_testing::SectionDesc;
using ipu_elf_testing::SymbolDesc;

// Casting to unsigned char keeps isspace defined for bytes above 127.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Every separator starts a new part, so "a,,b" gives three parts and an empty string gives one
// empty part; a directive with no operands therefore gets args of size 1 holding "", which its own
// checks then reject.
std::vector<std::string_view> split(std::string_view s, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t at = s.find(separator, start);
    parts.push_back(trim(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start)));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return parts;
}

// A leading digit is refused so that integers and names never overlap: ".text" and "a$1" pass,
// while "1a" and "" fail.
bool is_identifier(std::string_view s) {
  if (s.empty() || std::isdigit(static_cast<unsigned char>(s.front()))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '$';
  });
}

// Takes an optional sign, then an optional 0x prefix, and the digits must use up the whole rest;
// whitespace after the sign is allowed, so "- 0x10" gives -16, while "0x" alone stays decimal and
// fails on the 'x'.
std::optional<int64_t> parse_integer(std::string_view s) {
  s = trim(s);
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s = trim(s.substr(1));
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, base);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  // Past the signed 64-bit range the value would wrap and pass the callers' 32-bit checks.
  if (value > (negative ? uint64_t{1} << 63 : uint64_t{INT64_MAX})) return std::nullopt;
  // The negation is done unsigned so that 2^63 maps to INT64_MIN; "-5" gives 0 - 5 = 2^64 - 5,
  // which converts to -5.
  return negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
}

struct SymbolRef {
  std::string name;
  int64_t addend = 0;
};

// Identifiers cannot contain '+' or '-', so the first one ends the name and goes with its sign to
// parse_integer: "sym-0x10" gives addend -16, "sym" gives 0, and "sym+" fails.
std::optional<SymbolRef> parse_symbol_ref(std::string_view s) {
  s = trim(s);
  const size_t op = s.find_first_of("+-");
  SymbolRef ref;
  ref.name = std::string(trim(s.substr(0, op)));
  if (!is_identifier(ref.name)) return std::nullopt;
  if (op != std::string_view::npos) {
    const auto addend = parse_integer(s.substr(op));
    // Addends are stored in a 32-bit field; a larger one would be cut silently.
    if (!addend || *addend < INT32_MIN || *addend > INT32_MAX) return std::nullopt;
    ref.addend = *addend;
  }
  return ref;
}

// For @nobits sections only size grows and bytes stays empty, which is why offset() reports size
// for them.
struct PendingSection {
  std::string name;
  uint64_t flags = 0;
  uint64_t alignment = 4;
  bool nobits = false;
  std::vector<uint8_t> bytes;
  uint64_t size = 0;  // nobits size
  // offset is the byte position of the relocated word in its section; target keeps the name, which
  // finish_ resolves to a symbol index.
  struct Reloc {
    uint64_t offset;
    uint32_t type;
    SymbolRef target;
  };
  std::vector<Reloc> relocations;

  uint64_t offset() const { return nobits ? size : bytes.size(); }
};

// An empty section means that no label in this text defined the symbol, because it was only
// declared or referenced.
struct PendingSymbol {
  std::optional<size_t> section;  // index into sections
  uint64_t value = 0;
  uint8_t binding = STB_LOCAL;
  uint8_t type = STT_NOTYPE;
  size_t order = 0;  // first mention
};

class Assembler {
 public:
  // Every statement on one input line reports that line's number, and the first error stops
  // assembly without building anything.
  ipu_common::Result<Assembled, AssemblyError> run(std::string_view text) {
    size_t line_number = 0;
    for (std::string_view line : split(text, '\n')) {
      ++line_number;
      for (std::string_view statement : split(line, ';')) {
        if (statement.empty()) continue;
        if (auto error = statement_(statement)) return std::unexpected(AssemblyError{line_number, *error});
      }
    }
    return finish_();
  }

 private:
  // Kept in the order the sections were first opened; finish_ numbers section i as i + 1 for
  // symbol and relocation section indexes.
  std::vector<PendingSection> sections_;
  // Empty until the first .section, and while it is empty only .section, binding and .type
  // statements are accepted.
  std::optional<size_t> current_;
  std::map<std::string, PendingSymbol> symbols_;
  size_t mentions_ = 0;

  // Creates the entry on first mention with local binding and no type; later calls return the same
  // entry, so a .global placed before or after the label has the same effect.
  PendingSymbol& symbol_(const std::string& name) {
    auto [it, inserted] = symbols_.try_emplace(name);
    if (inserted) it->second.order = mentions_++;
    return it->second;
  }

  std::optional<std::string> need_section_() {
    if (!current_) return std::string("statement outside a section");
    return std::nullopt;
  }

  // Little-endian: 0x11223344 is appended as 44 33 22 11.
  void put_word_(PendingSection& s, uint32_t word) {
    for (int i = 0; i < 4; ++i) s.bytes.push_back(static_cast<uint8_t>(word >> (8 * i)));
  }

  // A trailing ':' makes a label; otherwise the first space or tab ends the directive name and the
  // rest is split at commas.
  std::optional<std::string> statement_(std::string_view statement) {
    if (statement.back() == ':') {
      const std::string name(trim(statement.substr(0, statement.size() - 1)));
      if (!is_identifier(name)) return fmt::format("bad label {}", name);
      if (auto e = need_section_()) return e;
      PendingSymbol& sym = symbol_(name);
      // A symbol that was only declared or referenced has no section yet and can still be defined
      // here; only a second label is refused.
      if (sym.section) return fmt::format("label {} defined twice", name);
      sym.section = *current_;
      // In an @nobits section a label placed after ".zero 8" gets the value 8.
      sym.value = sections_[*current_].offset();
      return std::nullopt;
    }
    const size_t space = statement.find_first_of(" \t");
    const std::string_view directive = statement.substr(0, space);
    const std::string_view rest = space == std::string_view::npos ? std::string_view{} : trim(statement.substr(space));
    const auto args = split(rest, ',');

    if (directive == ".section") return section_(args);
    // A later binding directive for the same name overrides an earlier one.
    if (directive == ".global" || directive == ".globl" || directive == ".weak" || directive == ".local") {
      for (auto name : args) {
        if (!is_identifier(name)) return fmt::format("bad symbol name {}", name);
        symbol_(std::string(name)).binding =
            directive == ".weak" ? STB_WEAK : directive == ".local" ? STB_LOCAL : STB_GLOBAL;
      }
      return std::nullopt;
    }
    if (directive == ".type") {
      if (args.size() != 2 || !is_identifier(args[0])) return std::string(".type needs a symbol and a type");
      if (args[1] == "@function")
        symbol_(std::string(args[0])).type = STT_FUNC;
      else if (args[1] == "@object")
        symbol_(std::string(args[0])).type = STT_OBJECT;
      else
        return fmt::format("unknown symbol type {}", args[1]);
      return std::nullopt;
    }
    if (auto e = need_section_()) return e;
    PendingSection& s = sections_[*current_];
    if (directive == ".zero") {
      // The whole operand text is parsed, and the args count check rejects a comma-separated list.
      const auto n = parse_integer(rest);
      if (args.size() != 1 || !n || *n < 0) return std::string(".zero needs a byte count");
      if (s.nobits)
        s.size += static_cast<uint64_t>(*n);
      else
        s.bytes.resize(s.bytes.size() + static_cast<size_t>(*n), 0);
      return std::nullopt;
    }
    if (directive == ".align") {
      const auto n = parse_integer(rest);
      // Power-of-two test: 8 & 7 is 0, but 12 & 11 is 8.
      if (args.size() != 1 || !n || *n <= 0 || (*n & (*n - 1)) != 0) return std::string(".align needs a power of two");
      const auto a = static_cast<uint64_t>(*n);
      // The alignment only rises; the fill rounds up, so offset 5 with ".align 4" becomes (5 + 3)
      // / 4 * 4 = 8.
      s.alignment = std::max(s.alignment, a);
      if (s.nobits)
        s.size = (s.size + a - 1) / a * a;
      else
        s.bytes.resize((s.bytes.size() + a - 1) / a * a, 0);
      return std::nullopt;
    }
    // A nobits section has no bytes to hold a word.
    if (s.nobits && (directive == ".word" || directive == ".reloc"))
      return fmt::format("{} in the uninitialized section {}", directive, s.name);
    if (directive == ".word") {
      if (rest.empty()) return std::string(".word needs a value");
      for (auto arg : args) {
        if (const auto n = parse_integer(arg)) {
          // Allows -2^31 up to 2^32 - 1, so both signed and unsigned spellings fit; -1 is stored
          // as 0xFFFFFFFF.
          if (*n < INT32_MIN || *n > UINT32_MAX) return fmt::format("word {} does not fit 32 bits", arg);
          put_word_(s, static_cast<uint32_t>(*n));
        } else if (auto ref = parse_symbol_ref(arg)) {
          // Registering the name puts it in the symbol table, where it stays undefined unless a
          // label defines it.
          symbol_(ref->name);
          // The offset is taken before the placeholder zero is appended, so it points at the
          // word's first byte.
          s.relocations.push_back({s.bytes.size(), 4, *ref});
          put_word_(s, 0);
        } else {
          return fmt::format("bad word {}", arg);
        }
      }
      return std::nullopt;
    }
    // Unlike .word, this lets the caller choose the relocation type (0 to 255) and the word stored
    // under it.
    if (directive == ".reloc") {
      if (args.size() != 3) return std::string(".reloc needs a type, a word and a symbol");
      const auto type = parse_integer(args[0]);
      const auto word = parse_integer(args[1]);
      auto ref = parse_symbol_ref(args[2]);
      if (!type || *type < 0 || *type > 255) return fmt::format("bad relocation type {}", args[0]);
      if (!word || *word < INT32_MIN || *word > UINT32_MAX) return fmt::format("bad word {}", args[1]);
      if (!ref) return fmt::format("bad relocation target {}", args[2]);
      symbol_(ref->name);
      s.relocations.push_back({s.bytes.size(), static_cast<uint32_t>(*type), *ref});
      put_word_(s, static_cast<uint32_t>(*word));
      return std::nullopt;
    }
    return fmt::format("unknown statement {}", statement);
  }

  // An existing section is re-entered by its name alone, and naming it again with flags is an
  // error. A new section needs quoted flags, where "" means no flags. Every error returns before
  // the push, so a failed .section adds nothing.
  std::optional<std::string> section_(const std::vector<std::string_view>& args) {
    if (args.empty() || !is_identifier(args[0])) return std::string(".section needs a name");
    const std::string name(args[0]);
    auto found = std::find_if(sections_.begin(), sections_.end(), [&](const auto& s) { return s.name == name; });
    if (found != sections_.end() && args.size() == 1) {
      current_ = static_cast<size_t>(found - sections_.begin());
      return std::nullopt;
    }
    if (found != sections_.end()) return fmt::format("section {} opened twice", name);
    PendingSection s;
    s.name = name;
    if (args.size() < 2 || args[1].size() < 2 || args[1].front() != '"' || args[1].back() != '"')
      return fmt::format("section {} needs quoted flags", name);
    for (char c : args[1].substr(1, args[1].size() - 2)) {
      if (c == 'a') s.flags |= SHF_ALLOC;
      else if (c == 'w') s.flags |= SHF_WRITE;
      else if (c == 'x') s.flags |= SHF_EXECINSTR;
      else return fmt::format("unknown section flag {}", c);
    }
    for (size_t i = 2; i < args.size(); ++i) {
      if (args[i] == "@nobits") {
        s.nobits = true;
      } else if (const auto a = parse_integer(args[i]); a && *a > 0 && (*a & (*a - 1)) == 0) {
        s.alignment = static_cast<uint64_t>(*a);
      } else {
        return fmt::format("bad section argument {}", args[i]);
      }
    }
    sections_.push_back(std::move(s));
    current_ = sections_.size() - 1;
    return std::nullopt;
  }

  ipu_common::Result<Assembled, AssemblyError> finish_() {
    Assembled out;
    ElfBuilder builder;
    for (const auto& s : sections_) {
      out.sections.push_back(s.name);
      builder.add_section(SectionDesc{.name = s.name,
                                      .type = s.nobits ? SHT_NOBITS : SHT_PROGBITS,
                                      .flags = s.flags,
                                      .alignment = s.alignment,
                                      .contents = s.bytes,
                                      .size = s.nobits ? std::optional<uint64_t>(s.size) : std::nullopt});
    }
    // Locals first, as ELF wants; each group in order of first mention.
    std::vector<std::pair<std::string, const PendingSymbol*>> ordered;
    for (const auto& [name, sym] : symbols_) ordered.emplace_back(name, &sym);
    // Only defined locals sort first; undefined names sort with the globals, because they are made
    // global below.
    std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) {
      const bool la = a.second->binding == STB_LOCAL && a.second->section;
      const bool lb = b.second->binding == STB_LOCAL && b.second->section;
      if (la != lb) return la;
      return a.second->order < b.second->order;
    });
    std::map<std::string, uint32_t> indexes;
    for (const auto& [name, sym] : ordered) {
      uint8_t binding = sym->binding;
      // A name used but never defined here must be resolved from another object, which a local
      // binding would prevent.
      if (!sym->section && binding == STB_LOCAL) binding = STB_GLOBAL;  // a reference to another object
      if (!sym->section) out.undefined_symbols.push_back(name);
      else if (binding != STB_LOCAL) out.global_symbols.push_back(name);
      indexes[name] = builder.add_symbol(SymbolDesc{
          .name = name,
          .value = sym->value,
          .binding = binding,
          .type = sym->type,
          .shndx = static_cast<uint16_t>(sym->section ? *sym->section + 1 : SHN_UNDEF)});
    }
    // Every relocation target passed through symbol_, so indexes.at always finds it.
    for (size_t i = 0; i < sections_.size(); ++i)
      for (const auto& r : sections_[i].relocations)
        builder.relocate(static_cast<uint32_t>(i + 1),
                         RelocationEntry{.offset = r.offset, .type = r.type, .symbol = indexes.at(r.target.name),
                                        .addend = r.target.addend});
    out.object = builder.build();
    return out;
  }
};

}  // namespace

ipu_common::Result<Assembled, AssemblyError> assemble(std::string_view text) { return Assembler().run(text); }

}  // namespace standin
