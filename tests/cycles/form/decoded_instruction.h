// One instruction as Capstone decodes it, with its details: what the tests
// that hold the form language against the decoder read.
#pragma once

#include <capstone/capstone.h>

#include <cstddef>
#include <vector>

// Calls `use(handle, instruction)` with the one 64-bit instruction that
// `bytes` hold; false where Capstone does not decode them as exactly one.
template <typename Use>
bool with_decoded(const std::vector<unsigned char>& bytes, Use use) {
    csh handle;
    if (cs_open(CS_ARCH_X86, CS_MODE_64, &handle) != CS_ERR_OK) return false;
    cs_option(handle, CS_OPT_DETAIL, CS_OPT_ON);
    cs_insn* insn = nullptr;
    const std::size_t count = cs_disasm(handle, bytes.data(), bytes.size(), 0, 0, &insn);
    const bool decoded = count == 1 && insn[0].size == bytes.size();
    if (decoded) use(handle, insn[0]);
    if (insn) cs_free(insn, count);
    cs_close(&handle);
    return decoded;
}
