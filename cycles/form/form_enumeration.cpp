// Finding the forms: the mnemonics' arities first, then their operand kinds,
// then the sizes of their memory operands and their write masks, each step a
// list of candidates assembled a batch at a time.
#include "cycles/form/form_enumeration.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>

#include "cycles/form/form_extensions.h"
#include "cycles/form/form_language.h"
#include "cycles/snippet/assembler.h"
#include "cycles/snippet/x86_prefixes.h"

namespace {

constexpr bool WIDE = sizeof(void*) == 8;
constexpr std::size_t MOST_OPERANDS = 4;
// The memory operand of a candidate before its size is known: written as m8
// in the form, and without its size in the assembler's text, so that the
// assembler says whether the other operands decide it.
constexpr const char* UNSIZED = "m8";
constexpr const char* UNSIZED_TEXT = "BYTE PTR ";
// What the assembler's messages say of a candidate, as far as the search
// needs it.
constexpr const char* UNKNOWN_MNEMONIC = "no such instruction";
constexpr const char* WRONG_ARITY = "number of operands mismatch";
constexpr const char* AMBIGUOUS_SIZE = "ambiguous operand size";
constexpr const char* BATCH_NAME = "candidates";

const char* const MEMORY_SIZES[] = {"m8", "m16", "m32", "m64", "m128", "m256", "m512"};

struct Candidate {
    std::string form;  // form language text
    std::string code;  // the assembler's text
    bool assembled = false;
    std::string error;  // the assembler's first message about it
    std::vector<unsigned char> bytes;
};

// The assembler's messages about one batch's lines: line N is candidate N-1.
std::map<int, std::string> messages_by_line(const std::string& messages) {
    std::map<int, std::string> by_line;
    const std::string marker = std::string(BATCH_NAME) + ", line ";
    std::size_t start = 0;
    while (start < messages.size()) {
        std::size_t end = messages.find('\n', start);
        if (end == std::string::npos) end = messages.size();
        const std::string line = messages.substr(start, end - start);
        start = end + 1;
        if (line.compare(0, marker.size(), marker) != 0) continue;
        char* after = nullptr;
        const long number = std::strtol(line.c_str() + marker.size(), &after, 10);
        if (after && *after == ':' && !by_line.count(static_cast<int>(number)))
            by_line[static_cast<int>(number)] = after + 1;
    }
    return by_line;
}

// One run of the assembler over the batch: each candidate behind a label of
// its own, and after them each one's length as a byte, so that the object's
// code splits back into the candidates. A candidate the assembler names with
// an error or a warning is refused, and the rest are assembled again; a batch
// refused without a line to blame is halved until the line is found.
bool assemble_batch(std::vector<Candidate*> batch, const std::string& assembler,
                    std::string* problem) {
    while (!batch.empty()) {
        const std::size_t n = batch.size();
        std::string source;
        for (std::size_t i = 0; i < n; ++i)
            source += ".Lcandidate" + std::to_string(i) + ": " + batch[i]->code + "\n";
        source += ".Lcandidate" + std::to_string(n) + ":\n";
        for (std::size_t i = 0; i < n; ++i)
            source += ".byte .Lcandidate" + std::to_string(i + 1) + "-.Lcandidate" +
                      std::to_string(i) + "\n";
        const AssembledSnippet run =
            assemble_snippet(source, assembler, BATCH_NAME, PROGRAM_CODE_WIDTH);
        if (run.outcome == AssembledSnippet::no_assembler ||
            run.outcome == AssembledSnippet::unusable) {
            *problem = run.message;
            return false;
        }
        const bool assembled = run.outcome == AssembledSnippet::assembled;
        std::map<int, std::string> blamed =
            messages_by_line(assembled ? run.warnings : run.message);
        for (auto at = blamed.begin(); at != blamed.end();)
            at = at->first >= 1 && static_cast<std::size_t>(at->first) <= n ? std::next(at)
                                                                            : blamed.erase(at);
        if (assembled && blamed.empty()) {
            if (run.bytes.size() < n) return true;
            std::size_t offset = 0;
            const std::size_t code_size = run.bytes.size() - n;
            for (std::size_t i = 0; i < n; ++i) {
                const std::size_t length = run.bytes[code_size + i];
                if (offset + length > code_size) break;
                batch[i]->bytes.assign(run.bytes.begin() + offset,
                                       run.bytes.begin() + offset + length);
                batch[i]->assembled = !batch[i]->bytes.empty();
                offset += length;
            }
            return true;
        }
        if (blamed.empty()) {
            if (n == 1) {
                batch[0]->error = run.message;
                return true;
            }
            const std::vector<Candidate*> first(batch.begin(), batch.begin() + n / 2);
            if (!assemble_batch(first, assembler, problem)) return false;
            batch.erase(batch.begin(), batch.begin() + n / 2);
            continue;
        }
        std::vector<Candidate*> rest;
        for (std::size_t i = 0; i < n; ++i) {
            const auto message = blamed.find(static_cast<int>(i + 1));
            if (message == blamed.end())
                rest.push_back(batch[i]);
            else
                batch[i]->error = message->second;
        }
        batch = rest;
    }
    return true;
}

bool assemble_candidates(std::vector<Candidate>& candidates, const std::string& assembler,
                         std::string* problem) {
    for (std::size_t start = 0; start < candidates.size(); start += ENUMERATION_BATCH) {
        std::vector<Candidate*> batch;
        for (std::size_t i = start; i < candidates.size() && i < start + ENUMERATION_BATCH; ++i)
            batch.push_back(&candidates[i]);
        if (!assemble_batch(batch, assembler, problem)) return false;
    }
    return true;
}

// A candidate from a form: its instance's text, with the unsized memory
// operand's size left out where `unsized`. False where the form language
// refuses it or the width has too few registers.
bool make_candidate(const std::string& form_text, bool unsized, Candidate* candidate) {
    Form form;
    std::string problem;
    if (!parse_form(form_text, &form, &problem)) return false;
    RegisterPool pool = width_register_pool(false);
    Instance instance;
    if (!instantiate(form, &pool, {}, 0, &instance)) return false;
    candidate->form = form_text;
    candidate->code = instance.text;
    if (unsized) {
        const std::size_t at = candidate->code.find(UNSIZED_TEXT);
        if (at != std::string::npos) candidate->code.erase(at, std::string(UNSIZED_TEXT).size());
    }
    return true;
}

bool has(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

bool one_of(const std::string& word, std::initializer_list<const char*> words) {
    for (const char* w : words)
        if (word == w) return true;
    return false;
}

// Why a mnemonic's forms are not measured, or null.
const char* left_out_reason(const std::string& m) {
    if ((m[0] == 'j' && m != "jmpe") ||
        one_of(m,
               {"call", "lcall", "ljmp", "ret", "retf", "retfq", "iret", "iretd", "iretq", "loop",
                "loope", "loopne", "xbegin", "sysret", "sysretq", "sysexit", "sysexitq", "jmpe"}))
        return "a control transfer: it leaves the copies that are timed, which a form's "
               "copies may not do";
    if (one_of(m,
               {"hlt",      "in",       "out",     "insb",      "insw",     "insd",     "outsb",
                "outsw",    "outsd",    "lgdt",    "lidt",      "lldt",     "ltr",      "lmsw",
                "sgdt",     "sidt",     "sldt",    "str",       "smsw",     "clts",     "invd",
                "wbinvd",   "wbnoinvd", "invlpg",  "invlpga",   "invpcid",  "rdmsr",    "wrmsr",
                "rdpmc",    "cli",      "sti",     "swapgs",    "rsm",      "monitor",  "mwait",
                "monitorx", "mwaitx",   "xsetbv",  "xrstor",    "xrstor64", "xrstors",  "xrstors64",
                "xsaves",   "xsaves64", "fxrstor", "fxrstor64", "wrpkru",   "wrfsbase", "wrgsbase",
                "lfs",      "lgs",      "lss",     "les",       "lds",      "getsec",   "encls",
                "enclu",    "clac",     "stac",    "skinit",    "stgi",     "clgi",     "vmrun",
                "vmload",   "vmsave",   "vmmcall", "vmcall",    "vmlaunch", "vmresume", "vmxoff",
                "vmxon",    "vmclear",  "vmptrld", "vmptrst",   "vmread",   "vmwrite",  "vmfunc",
                "invept",   "invvpid",  "ud0",     "ud1",       "ud2",      "ud2b",     "int1",
                "int3",     "into",     "icebp"}))
        return "privileged or system: it faults in a user program, or loads the processor state "
               "the measurement itself stands on";
    if (m[0] == 'f' && !one_of(m, {"fxsave", "fxsave64", "femms"}))
        return "x87: its operands are the register stack (st(i)), which the form language cannot "
               "express yet";
    return nullptr;
}

// String instructions, whose operands without a form are RSI and RDI.
bool string_mnemonic(const std::string& m) {
    for (const char* stem : {"movs", "stos", "lods", "scas", "cmps"})
        if (m.compare(0, 4, stem) == 0 && m.size() == 5) return true;
    return one_of(m, {"xlat", "xlatb"});
}

constexpr const char* STRING_REASON =
    "a string instruction: it reaches memory through RSI and RDI, which no operand of the form "
    "language places; --code measures it in a snippet";

enum class Family { general, vector, mask };

Family family_of(const std::string& m) {
    if (m[0] == 'v' && !one_of(m, {"verr", "verw"})) return Family::vector;
    for (const char* stem : {"kand", "kor", "kxor", "kxnor", "knot", "kmov", "kadd", "kshift",
                             "ktest", "kortest", "kunpck"})
        if (m.compare(0, std::string(stem).size(), stem) == 0) return Family::mask;
    return Family::general;
}

// Shifts and rotates, whose count may be CL: for any other mnemonic CL is
// one more 8-bit register.
bool counts_in_cl(const std::string& m) {
    return one_of(m, {"shl", "shr", "sal", "sar", "rol", "ror", "rcl", "rcr", "shld", "shrd"});
}

std::vector<std::string> family_kinds(Family family, const std::string& m) {
    std::vector<std::string> kinds;
    switch (family) {
        case Family::general:
            kinds = {"r8", "r8h", "r16", "r32", "mm", "xmm", UNSIZED, "imm8", "imm32"};
            break;
        case Family::vector: kinds = {"r32", "xmm", "ymm", "zmm", "k", UNSIZED, "imm8"}; break;
        case Family::mask: kinds = {"k", "r32", UNSIZED, "imm8"}; break;
    }
    if (WIDE) kinds.insert(std::find(kinds.begin(), kinds.end(), "r32") + 1, "r64");
    if (counts_in_cl(m)) kinds.push_back("cl");
    return kinds;
}

bool is_immediate(const std::string& kind) { return kind == "imm8" || kind == "imm32"; }

// Whether `kind` may follow `chosen` as operand `position` of `arity`: one
// memory operand at most, immediates last (imm32, cl and the general
// family's fourth operand only there), two vector widths at most, a vector
// instruction's mask register first or second.
bool may_follow(const std::vector<std::string>& chosen, const std::string& kind,
                std::size_t position, std::size_t arity, Family family) {
    const bool last = position + 1 == arity;
    if (!chosen.empty() && is_immediate(chosen.back()) && kind != "imm8") return false;
    if (!chosen.empty() && chosen.back() == "imm32") return false;
    if ((kind == "imm32" || kind == "cl") && !last) return false;
    if (kind == "cl" && position == 0) return false;
    if (family == Family::general && arity == 4 && position >= 2 && kind != "imm8") return false;
    if (kind == UNSIZED && std::count(chosen.begin(), chosen.end(), UNSIZED)) return false;
    if (kind == "k" && position > 1 && family == Family::vector) return false;
    if (kind == "xmm" || kind == "ymm" || kind == "zmm") {
        std::set<std::string> widths = {kind};
        for (const std::string& c : chosen)
            if (c == "xmm" || c == "ymm" || c == "zmm") widths.insert(c);
        if (widths.size() > 2) return false;
    }
    return true;
}

void combinations(const std::string& mnemonic, Family family, std::size_t arity,
                  const std::vector<std::string>& kinds, std::vector<std::string>& chosen,
                  std::vector<Candidate>* out) {
    if (chosen.size() == arity) {
        std::string text = mnemonic;
        bool vector_operand = false;
        for (std::size_t i = 0; i < arity; ++i) {
            text += (i ? ", " : " ") + chosen[i];
            vector_operand = vector_operand || has(chosen[i], "mm");
        }
        // A string mnemonic's other forms are SSE's (MOVSD, CMPSD).
        if (string_mnemonic(mnemonic) && !vector_operand) return;
        Candidate candidate;
        if (make_candidate(text, true, &candidate)) out->push_back(candidate);
        return;
    }
    for (const std::string& kind : kinds) {
        if (!may_follow(chosen, kind, chosen.size(), arity, family)) continue;
        chosen.push_back(kind);
        combinations(mnemonic, family, arity, kinds, chosen, out);
        chosen.pop_back();
    }
}

// The key forms are told apart by: the machine code, with an imm32's bytes
// as the imm8's value would fill them, so that an instruction whose
// immediate is 32 bits whichever kind the form names is one form.
std::vector<unsigned char> encoding_key(const Candidate& candidate) {
    std::vector<unsigned char> key = candidate.bytes;
    static const unsigned char imm32[] = {0x45, 0x23, 0x01, 0x00};
    if (has(candidate.form, "imm32") && key.size() >= 4 &&
        std::equal(std::begin(imm32), std::end(imm32), key.end() - 4)) {
        key[key.size() - 4] = 3;
        key[key.size() - 3] = key[key.size() - 2] = key[key.size() - 1] = 0;
    }
    return key;
}

bool prefixes_only(const std::vector<unsigned char>& bytes) {
    for (unsigned char b : bytes)
        if (!is_legacy_prefix(b) && !(WIDE && (b & 0xF0) == 0x40)) return false;
    return true;
}

std::string mnemonic_of(const std::string& form) { return form.substr(0, form.find(' ')); }

}  // namespace

std::vector<std::string> table_mnemonics() {
    static const char* const TABLE[] = {
#include "cycles/form/mnemonics.inc"
    };
    return std::vector<std::string>(std::begin(TABLE), std::end(TABLE));
}

bool enumerate_forms(const std::vector<std::string>& mnemonics, const std::string& assembler,
                     std::vector<EnumeratedForm>* forms, std::string* problem) {
    forms->clear();
    // The arities: a candidate per mnemonic and operand count, whose message
    // says whether the assembler knows the mnemonic and takes that many.
    static const char* const PROBE_OPERANDS[] = {"", " xmm1", " xmm1, xmm2", " xmm1, xmm2, xmm3",
                                                 " xmm1, xmm2, xmm3, xmm4"};
    std::vector<Candidate> probes;
    for (const std::string& m : mnemonics)
        for (const char* operands : PROBE_OPERANDS) {
            Candidate probe;
            probe.form = m;
            probe.code = m + operands;
            probes.push_back(probe);
        }
    if (!assemble_candidates(probes, assembler, problem)) return false;

    std::vector<Candidate> shapes;
    std::set<std::string> seen_mnemonics;
    for (std::size_t i = 0; i < mnemonics.size(); ++i) {
        const std::string& m = mnemonics[i];
        const Candidate* arity = &probes[i * (MOST_OPERANDS + 1)];
        if (has(arity[0].error, UNKNOWN_MNEMONIC) || !seen_mnemonics.insert(m).second) continue;
        if (const char* reason = left_out_reason(m)) {
            forms->push_back({m, m, {}, "", reason});
            continue;
        }
        if (string_mnemonic(m) && arity[0].assembled)
            forms->push_back({m, m, {}, "", STRING_REASON});
        const Family family = family_of(m);
        const std::vector<std::string> kinds = family_kinds(family, m);
        for (std::size_t n = 0; n <= MOST_OPERANDS; ++n) {
            if (has(arity[n].error, WRONG_ARITY)) continue;
            if (n == 0) {
                Candidate alone;
                alone.form = alone.code = m;
                if (!string_mnemonic(m)) shapes.push_back(alone);
                continue;
            }
            std::vector<std::string> chosen;
            combinations(m, family, n, kinds, chosen, &shapes);
        }
    }
    if (!assemble_candidates(shapes, assembler, problem)) return false;

    // The memory operands' sizes, where the unsized operand assembled or
    // needs a size.
    std::vector<Candidate> found;
    for (const Candidate& shape : shapes) {
        const bool memory = has(shape.form, UNSIZED);
        if (!memory) {
            if (shape.assembled) found.push_back(shape);
            continue;
        }
        if (!shape.assembled && !has(shape.error, AMBIGUOUS_SIZE)) continue;
        for (const char* size : MEMORY_SIZES) {
            std::string text = shape.form;
            const std::size_t at = text.find(UNSIZED);
            // "m8" may stand in "m8" only: the candidates' kinds are words.
            text.replace(at, std::string(UNSIZED).size(), size);
            Candidate sized;
            if (make_candidate(text, false, &sized)) found.push_back(sized);
        }
    }
    {
        std::vector<Candidate> sized;
        for (Candidate& c : found)
            if (!c.assembled) sized.push_back(c);
        if (!assemble_candidates(sized, assembler, problem)) return false;
        std::size_t next = 0;
        for (Candidate& c : found)
            if (!c.assembled) c = sized[next++];
    }

    // One form per encoding, then the vector forms' write-masked and zeroing
    // variants (EVEX encodings of their own).
    std::set<std::vector<unsigned char>> keys;
    std::vector<Candidate> distinct;
    const auto keep = [&](const std::vector<Candidate>& list) {
        for (const Candidate& c : list)
            if (c.assembled && !prefixes_only(c.bytes) && keys.insert(encoding_key(c)).second)
                distinct.push_back(c);
    };
    keep(found);
    std::vector<Candidate> masked;
    for (const Candidate& c : distinct) {
        if (family_of(mnemonic_of(c.form)) != Family::vector) continue;
        const std::size_t first_end = c.form.find(',');
        if (first_end == std::string::npos) continue;
        const std::string first =
            c.form.substr(c.form.find(' ') + 1, first_end - c.form.find(' ') - 1);
        if (!has(first, "mm") && first != "k" && first[0] != 'm') continue;
        for (const char* decoration : {"{k}", "{k}{z}"}) {
            if (std::string(decoration) == "{k}{z}" && (first[0] == 'm' || first == "k")) continue;
            Candidate variant;
            if (make_candidate(c.form.substr(0, first_end) + decoration + c.form.substr(first_end),
                               false, &variant))
                masked.push_back(variant);
        }
    }
    if (!assemble_candidates(masked, assembler, problem)) return false;
    keep(masked);

    // A mnemonic that stands for an instruction with its immediate given
    // (VCMPEQPS for VCMPPS with 0, PCLMULLQLQDQ for PCLMULQDQ with 0) is
    // the form that takes the immediate.
    std::set<std::vector<unsigned char>> with_immediate;
    for (const Candidate& c : distinct)
        if (has(c.form, "imm8")) with_immediate.insert({c.bytes.begin(), c.bytes.end() - 1});
    for (const Candidate& c : distinct) {
        if (!has(c.form, "imm") && with_immediate.count({c.bytes.begin(), c.bytes.end() - 1}))
            continue;
        forms->push_back({c.form, mnemonic_of(c.form), c.bytes, encoding_extension(c.bytes), ""});
    }
    return true;
}
