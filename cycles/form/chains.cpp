// The chain instructions, the breakers and the chain costs.
#include "cycles/form/chains.h"

namespace {

// True in a 64-bit build, where the 64-bit register names and registers 8 and up can be used.
constexpr bool WIDE = sizeof(void*) == 8;

Chain chain(PairPath path, const std::string& text, const std::string& key, bool extends = true) {
    return Chain{path, text, key, extends};
}

// The conditions a flags chain may read through, each with the flags it
// reads (RFLAGS bits), in the order they are preferred.
struct FlagsCondition {
    const char* condition;
    std::uint64_t reads;
};
constexpr std::uint64_t CF = 0x1, PF = 0x4, ZF = 0x40, SF = 0x80, OF = 0x800;
constexpr FlagsCondition FLAGS_CONDITIONS[] = {
    {"be", CF | ZF}, {"le", ZF | SF | OF},
    {"l", SF | OF},  {"b", CF},
    {"o", OF},       {"e", ZF},
    {"s", SF},       {"p", PF},
};

// For ebx the divisor fix is "or ebx, 16", which sets bit 4 and so gives at least 16; the
// high-half fix is "and ebx, 7", which leaves 0 to 7.
std::string fix_text(ValueFix fix, const std::string& target) {
    switch (fix) {
        case ValueFix::divisor: return "or " + target + ", " + DIVISOR_FLOOR;
        case ValueFix::high_half: return "and " + target + ", " + HIGH_HALF_MASK;
        case ValueFix::none: break;
    }
    return "";
}

}  // namespace

// Picks the instruction by the pair of register classes. Within one class, and between flags and
// general registers, the key names a generic cost that must be spelled exactly as in
// chain_cost_codes, or the cost cannot be found. Between other classes the text is its own key,
// and nothing is subtracted.
Chain carry(const Place& out, const Place& in, const Form& form, const VectorExtensions& f,
            const std::string& condition) {
    const Location from = out.location, to = in.location;
    const std::string out_name = register_name(out);
    if (from == Location::gpr && to == Location::gpr) {
        const std::string target = register_name_at(in, 32);
        // Index 16 and up stands for the high-byte registers. They are tested before the 8-bit
        // case because their move has a cost key of its own.
        if (out.index >= 16)
            return chain(PairPath::chain, "movsx " + target + ", " + out_name, "movsx r32, r8h");
        if (out.bits == 8)
            return chain(PairPath::chain, "movsx " + target + ", " + out_name, "movsx r32, r8");
        // A 64-bit output is read through its low half. MOVSXD and MOVSX write the whole target,
        // so the target's old value does not join the chain.
        if (WIDE && out.bits >= 32)
            return chain(PairPath::chain,
                         "movsxd " + register_name_at(in, 64) + ", " + register_name_at(out, 32),
                         "movsxd r64, r32");
        // Takes 16-bit outputs, and in a 32-bit build the 32-bit ones as well, through their low
        // 16 bits.
        return chain(PairPath::chain, "movsx " + target + ", " + register_name_at(out, 16),
                     "movsx r32, r16");
    }
    if (from == Location::vector && to == Location::vector) {
        // The input's width decides, with 128 where none is given: an input of 256 bits makes
        // "ymm" and, for integer code with AVX2, the key "vpand ymm".
        const unsigned bits = in.bits ? in.bits : 128;
        const std::string width = bits >= 512 ? "zmm" : bits >= 256 ? "ymm" : "xmm";
        const std::string target = register_name_at(in, bits), source = register_name_at(out, bits);
        const bool floating = form.floating_point;
        // VANDPS on ZMM needs AVX512DQ; without it a floating-point form falls through to VPANDD
        // below.
        if (bits >= 512 && floating && f.avx512dq)
            return chain(PairPath::chain, "vandps " + target + ", " + source + ", " + source,
                         "vandps zmm");
        // Vector registers 16 and up can only be named in EVEX encodings, which VPANDD has and
        // VPAND lacks.
        if (bits >= 512 || in.index >= 16 || out.index >= 16)
            return chain(PairPath::chain, "vpandd " + target + ", " + source + ", " + source,
                         "vpandd " + width);
        if (form.legacy_vector || !f.avx) {
            // These two-operand forms AND into the target, so they read its old value as well as
            // the source.
            const char* op = f.sse2 && !floating ? "pand" : "andps";
            return chain(PairPath::chain, std::string(op) + " " + target + ", " + source,
                         std::string(op) + " xmm");
        }
        // VPAND on YMM needs AVX2: with AVX alone an integer form of 256 bits is carried by
        // "vandps ymm".
        const char* op = (bits >= 256 && !f.avx2) || floating ? "vandps" : "vpand";
        return chain(PairPath::chain,
                     std::string(op) + " " + target + ", " + source + ", " + source,
                     std::string(op) + " " + width);
    }
    if (from == Location::mask && to == Location::mask) {
        // KMOVQ needs AVX512BW; KMOVW, the fallback, carries only the low 16 mask bits.
        const char* op = f.avx512bw ? "kmovq" : "kmovw";
        return chain(PairPath::chain,
                     std::string(op) + " " + register_name(in) + ", " + register_name(out),
                     std::string(op) + " k, k");
    }
    if (from == Location::mmx && to == Location::mmx)
        return chain(PairPath::chain, "pand " + register_name(in) + ", " + register_name(out),
                     "pand mm");
    if (from == Location::flags && to == Location::gpr) {
        // A CMOVcc waits only for the flags its condition reads: one of the
        // flags the form writes, or it would wait for an older writer and
        // leave the form out of the chain.
        if (condition.empty()) return chain(PairPath::round_trip, "", "", false);
        // Source and target are the same register, so its value stands whether or not the
        // condition holds, while the instruction still waits for the flags. Byte inputs use the
        // 32-bit name because CMOVcc has no byte form.
        const unsigned bits = WIDE && in.bits == 64 ? 64 : 32;
        const std::string target = register_name_at(in, bits);
        return chain(PairPath::chain, "cmov" + condition + " " + target + ", " + target,
                     "cmov" + condition + " from flags");
    }
    // Not extendable: TEST writes only flags, so a second TEST would read the register again and
    // not wait for the first.
    if (from == Location::gpr && to == Location::flags)
        return chain(PairPath::chain, "test " + out_name + ", " + out_name, "test r, r", false);
    // The flags into the flags: add_pair goes through a spare register.
    if (from == Location::flags && to == Location::flags)
        return chain(PairPath::direct, "", "", false);

    // Round trips through another register class.
    std::string text;
    if (from == Location::vector && to == Location::gpr) {
        // The general register's width decides in both directions: MOVQ for 64 bits, MOVD for
        // anything narrower.
        const bool quad = WIDE && in.bits == 64;
        text = std::string(f.avx && !form.legacy_vector ? "v" : "") + (quad ? "movq " : "movd ") +
               register_name_at(in, quad ? 64 : 32) + ", " + register_name_at(out, 128);
    } else if (from == Location::gpr && to == Location::vector) {
        const bool quad = WIDE && out.bits == 64;
        text = std::string(f.avx && !form.legacy_vector ? "v" : "") + (quad ? "movq " : "movd ") +
               register_name_at(in, 128) + ", " + register_name_at(out, quad ? 64 : 32);
    } else if (from == Location::mask && to == Location::gpr) {
        const bool quad = WIDE && f.avx512bw;
        text = std::string(quad ? "kmovq " : "kmovw ") + register_name_at(in, quad ? 64 : 32) +
               ", " + register_name(out);
    } else if (from == Location::gpr && to == Location::mask) {
        const bool quad = WIDE && f.avx512bw;
        text = std::string(quad ? "kmovq " : "kmovw ") + register_name(in) + ", " +
               register_name_at(out, quad ? 64 : 32);
    } else if (from == Location::vector && to == Location::mask) {
        const std::string source = register_name(out);
        // VPTESTMD of a register with itself sets a mask bit for each nonzero doubleword, so the
        // mask depends on the vector's value.
        text = "vptestmd " + register_name(in) + ", " + source + ", " + source;
    } else if (from == Location::mask && to == Location::vector && f.avx512dq) {
        text =
            "vpmovm2d " + register_name_at(in, in.bits ? in.bits : 512) + ", " + register_name(out);
    } else if (from == Location::mmx && to == Location::gpr) {
        text = "movd " + register_name_at(in, 32) + ", " + register_name(out);
    } else if (from == Location::gpr && to == Location::mmx) {
        text = "movd " + register_name(in) + ", " + register_name_at(out, 32);
    } else if (from == Location::mmx && to == Location::vector) {
        text = "movq2dq " + register_name_at(in, 128) + ", " + register_name(out);
    } else if (from == Location::vector && to == Location::mmx) {
        text = "movdq2q " + register_name(in) + ", " + register_name_at(out, 128);
    }
    // Reached, for example, from a mask to a vector without AVX512DQ. The empty text is what
    // callers must test before using the chain.
    if (text.empty()) return chain(PairPath::round_trip, "", "", false);
    return chain(PairPath::round_trip, text, text, false);
}

// The -1 can go straight to breaker, which answers it with an empty text.
int flags_breaker_register(const std::vector<Place>& written) {
    for (const Place& place : written)
        if (place.location == Location::gpr && gpr_number(place) == SCRATCH_POINTER) return -1;
    return SCRATCH_POINTER;
}

std::string breaker(const Place& place, const Form& form, const VectorExtensions& f,
                    int flags_register) {
    switch (place.location) {
        case Location::gpr:
            // MOV to the 32-bit name clears the upper half too, so nothing of the old value stays:
            // register 3 gives "mov ebx, 19".
            return "mov " + register_name_at(place, 32) + ", " +
                   std::to_string(base_register_value(gpr_number(place)));
        case Location::vector: {
            // The XMM name serves wider registers as well, since VEX and EVEX instructions zero
            // everything above the 128 bits they write. Legacy XORPS leaves those upper bits as
            // they are.
            const std::string reg = register_name_at(place, 128);
            if (place.index >= 16) return "vpxord " + reg + ", " + reg + ", " + reg;
            if (form.legacy_vector || !f.avx) return "xorps " + reg + ", " + reg;
            return "vpxor " + reg + ", " + reg + ", " + reg;
        }
        case Location::mask: {
            const std::string reg = register_name(place);
            // KXORW clears the mask bits above 16 as well, so it also serves masks written by
            // 64-bit instructions.
            return "kxorw " + reg + ", " + reg + ", " + reg;
        }
        case Location::mmx: {
            const std::string reg = register_name(place);
            return "pxor " + reg + ", " + reg;
        }
        case Location::flags: {
            if (flags_register < 0) return "";
            const std::string reg = register_name(
                Place{Location::gpr, static_cast<unsigned char>(flags_register), WIDE ? 64 : 32});
            return "test " + reg + ", " + reg;
        }
        case Location::memory: break;
    }
    return "";
}

// Serves keys and code alike: the key "movsxd r64, r32" with the divisor fix for "r32" becomes
// "movsxd r64, r32; or r32, 16". Plans and the cost table must build it the same way to match.
std::string with_fix(const std::string& text, ValueFix fix, const std::string& target) {
    return fix == ValueFix::none ? text : text + "; " + fix_text(fix, target);
}

// A condition qualifies if it reads no flag outside the written set. With PF, ZF, SF and OF
// written (0x8C4), "be" still needs CF (0x1) and is passed over, and "le", which reads 0x8C0, is
// chosen.
std::string flags_condition(std::uint64_t written) {
    for (const FlagsCondition& c : FLAGS_CONDITIONS)
        if ((c.reads & ~written) == 0) return c.condition;
    return "";
}

// Each timed code, apart from the ALU rate, reads what it writes, so copies in a row form a chain
// whose time per copy is the latency. A key that carry can return needs an entry here under the
// same feature conditions.
std::vector<ChainCostCode> chain_cost_codes(const VectorExtensions& f) {
    std::vector<ChainCostCode> codes;
    if (WIDE) codes.push_back({"movsxd r64, r32", "movsxd rbx, ebx", ""});
    codes.push_back({"movsx r32, r16", "movsx ebx, bx", ""});
    // The chains into a division's operands, with their value fixes.
    const std::string carry_code = WIDE ? "movsxd rbx, ebx" : "movsx ebx, bx";
    // The move that carry picks for a full-width output in this build, since division operands are
    // reached through it.
    const std::string carry_key = WIDE ? "movsxd r64, r32" : "movsx r32, r16";
    for (const ValueFix fix : {ValueFix::divisor, ValueFix::high_half})
        codes.push_back({with_fix(carry_key, fix, "r32"), with_fix(carry_code, fix, "ebx"), ""});
    codes.push_back({"movsx r32, r8", "movsx ebx, bl", ""});
    codes.push_back({"movsx r32, r8h", "movsx ebx, bh", ""});
    // TEST is taken as one cycle, as the calibration takes ADD: neither half
    // of the flags round trip can be timed alone, since TEST writes only the
    // flags and a CMOVcc whose flags are ready waits only for its register.
    codes.push_back({"test r, r", "", ""});
    // Into an address register: AND with zero and ADD keep the address.
    const std::string into_address = WIDE ? "and rbx, 0; add rbx, rbp" : "and ebx, 0; add ebx, ebp";
    // Any form may end up with any of the conditions, so all eight are timed. In a 64-bit build
    // each adds eleven entries, nine from the fixes and two after them, or 88 in all.
    for (const FlagsCondition& c : FLAGS_CONDITIONS) {
        const std::string cmov = std::string("cmov") + c.condition;
        // Each with a division's value fixes after it too, for the chains
        // from the flags into its divisor and into the high half.
        for (const ValueFix fix : {ValueFix::none, ValueFix::divisor, ValueFix::high_half}) {
            // From a register to itself, its flags ready: what a second one
            // adds to a chain.
            if (WIDE)
                codes.push_back({with_fix(cmov + " r64, r64", fix, "r32"),
                                 with_fix(cmov + " rbx, rbx", fix, "ebx"), ""});
            codes.push_back({with_fix(cmov + " r32, r32", fix, "r32"),
                             with_fix(cmov + " ebx, ebx", fix, "ebx"), ""});
            // From the flags: the rest of the round trip.
            codes.push_back({with_fix(cmov + " from flags", fix, "r32"),
                             with_fix("test ebx, ebx; " + cmov + " ebx, ebx", fix, "ebx"),
                             "test r, r"});
        }
        // Nothing is subtracted here: a flags-to-flags pair runs both instructions in its chain
        // and takes off the whole round trip.
        codes.push_back({"flags round trip " + cmov, "test ebx, ebx; " + cmov + " ebx, ebx", ""});
        // From the flags into an address register.
        const std::string rbx = WIDE ? "rbx" : "ebx";
        // The figure covers the TEST too, which derived_from takes off again: 4.0 cycles measured
        // less the assumed 1.0 leaves 3.0 for the rest.
        codes.push_back({cmov + " from flags; and r, 0; add r, r",
                         "test " + rbx + ", " + rbx + "; " + cmov + " " + rbx + ", " + rbx + "; " +
                             into_address,
                         "test r, r"});
    }
    // AND with zero always gives zero but is no zero idiom, so it still waits for the register; an
    // XOR with itself would cut the chain. ADD then restores the same address in every copy.
    codes.push_back({"and r, 0; add r, r", into_address, ""});
    codes.push_back({ALU_RATE_KEY, WIDE ? "test rbx, rbx" : "test ebx, ebx", "", true});
    codes.push_back({"pand mm", "pand mm0, mm0", ""});
    if (f.sse2) codes.push_back({"pand xmm", "pand xmm0, xmm0", ""});
    if (f.sse) codes.push_back({"andps xmm", "andps xmm0, xmm0", ""});
    // From here each entry is guarded by the extension its instruction needs, as timing an
    // unsupported one would raise an invalid-opcode fault. VPAND on YMM waits for AVX2, in step
    // with the choice in carry.
    if (f.avx) {
        codes.push_back({"vpand xmm", "vpand xmm0, xmm0, xmm0", ""});
        codes.push_back({"vandps xmm", "vandps xmm0, xmm0, xmm0", ""});
        codes.push_back({"vandps ymm", "vandps ymm0, ymm0, ymm0", ""});
    }
    if (f.avx2) codes.push_back({"vpand ymm", "vpand ymm0, ymm0, ymm0", ""});
    if (f.avx512f) {
        codes.push_back({"vpandd zmm", "vpandd zmm0, zmm0, zmm0", ""});
        if (f.avx512dq) codes.push_back({"vandps zmm", "vandps zmm0, zmm0, zmm0", ""});
        codes.push_back({"kmovw k, k", "kmovw k1, k1", ""});
        if (f.avx512bw) codes.push_back({"kmovq k, k", "kmovq k1, k1", ""});
        // The XMM and YMM forms of EVEX instructions need AVX512VL, and register 16 exists only in
        // 64-bit mode.
        if (f.avx512vl && WIDE) {
            codes.push_back({"vpandd xmm", "vpandd xmm16, xmm16, xmm16", ""});
            codes.push_back({"vpandd ymm", "vpandd ymm16, ymm16, ymm16", ""});
        }
    }
    return codes;
}

// The load reads the address just stored to, and its result is what the next copy stores, so the
// copies form a chain through memory. The scratch address must be in rsi, or esi.
std::string store_reload_code() {
    return WIDE ? "mov [rsi], rbx; mov rbx, [rsi]" : "mov [esi], ebx; mov ebx, [esi]";
}

// Register 0 starts at 16, register 3 at 19 and register 15 at 31; register 2 would be 18 but gets
// 0. The values must fit 32 bits, because breaker loads them through a 32-bit MOV.
std::uint64_t base_register_value(int number) {
    // The data register zero: the high half of a division's dividend, which
    // stays below every divisor (16 and up) even where its lowest three bits
    // vary.
    return number == 2 ? 0 : static_cast<std::uint64_t>(number) + 16;
}
