// The standard set, written once for both widths: "rN" and "mN" stand for the
// width's general register and memory word (r64 and m64 in 64-bit code, r32
// and m32 in 32-bit code).
#include "cycles/form/standard_forms.h"

namespace {

const char* const FORMS[] = {
    // General registers: simple, flags in and out, zero idioms, false
    // dependencies, implicit operands, divisions, addresses, shifts.
    "add rN, rN",
    "add rN, mN",
    "add mN, rN",
    "adc rN, rN",
    "sub rN, imm8",
    "xor rN, rN",
    "add r16, r16",
    "add r8h, r8",
    "imul rN, rN",
    "imul r32, r32, imm8",
    "mul rN",
    "div rN",
    "idiv r32",
    "lea rN, [rN+rN*8+8]",
    "lea rN, [rN+8]",
    "shl rN, cl",
    "shl rN, imm8",
    "rol rN, imm8",
    "popcnt rN, rN",
    "lzcnt rN, rN",
    "tzcnt rN, rN",
    "blsr rN, rN",
    "bswap rN",
    "cmovz rN, rN",
    "setz r8",
    "movzx r32, r8",
    "bt rN, rN",
    "adcx rN, rN",
    "mulx rN, rN, rN",
    "pdep rN, rN, rN",
    "crc32 r32, r32",
    // SSE and AVX: arithmetic, divisions and square roots, shuffles, zero
    // idioms, conversions, moves between register classes, a memory source.
    "addps xmm, xmm",
    "addps xmm, m128",
    "vaddps ymm, ymm, ymm",
    "vmulpd ymm, ymm, ymm",
    "vfmadd231ps ymm, ymm, ymm",
    "divps xmm, xmm",
    "vdivpd ymm, ymm, ymm",
    "sqrtsd xmm, xmm",
    "vsqrtps ymm, ymm",
    "pxor xmm, xmm",
    "vpxor ymm, ymm, ymm",
    "paddd xmm, xmm",
    "vpmulld ymm, ymm, ymm",
    "pshufb xmm, xmm",
    "vpermd ymm, ymm, ymm",
    "vpermq ymm, ymm, imm8",
    "vinserti128 ymm, ymm, xmm, imm8",
    "pmovmskb r32, xmm",
    "movd xmm, r32",
    "cvtsi2sd xmm, r32",
    "vcvtps2pd ymm, xmm",
    // MMX.
    "paddw mm, mm",
    // AVX-512: write masks, zeroing, compares into masks, mask operations.
    "vpaddd zmm, zmm, zmm",
    "vpaddd zmm{k}, zmm, zmm",
    "vpcompressd zmm{k}{z}, zmm",
    "vpermb zmm, zmm, zmm",
    "vpdpbusd zmm, zmm, zmm",
    "vpternlogd zmm, zmm, zmm, imm8",
    "vpcmpd k, zmm, zmm, imm8",
    "kandw k, k, k",
};

std::string in_width(std::string form) {
    const char* reg = sizeof(void*) == 8 ? "r64" : "r32";
    const char* word = sizeof(void*) == 8 ? "m64" : "m32";
    for (std::size_t at; (at = form.find("rN")) != std::string::npos;) form.replace(at, 2, reg);
    for (std::size_t at; (at = form.find("mN")) != std::string::npos;) form.replace(at, 2, word);
    return form;
}

}  // namespace

std::vector<std::string> standard_forms() {
    std::vector<std::string> forms;
    for (const char* form : FORMS) forms.push_back(in_width(form));
    return forms;
}
