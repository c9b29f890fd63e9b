// Instruction forms as the user writes them ("add r64, m64", "vpermd ymm, ymm,
// ymm", "vpcompressd zmm{k}{z}, zmm", or a concrete "vpermd ymm0, ymm1, ymm2"),
// and their instances: the same form with registers and addresses filled in,
// as assembler text for the snippet mode's assembler.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cycles/form/place.h"

enum class OperandKind : unsigned char {
    gpr,        // r8, r16, r32, r64, or a named general register
    gpr_high8,  // r8h, or ah, ch, dh, bh
    mmx,
    vector,  // xmm, ymm, zmm
    mask,    // k
    memory,  // m8 .. m512 at a scratch address, or an address shape [r64+r64*8+8]
    immediate,
};

// One register slot of a form: a kind to fill in, or a register the form names.
struct RegisterSlot {
    Location location;  // gpr, vector, mask or mmx
    std::uint16_t bits;
    bool high8;
    int fixed;  // the register number the form names, or -1
};

struct FormOperand {
    OperandKind kind;
    RegisterSlot reg;  // gpr, gpr_high8, mmx, vector, mask
    // memory: the access size in bits (0 where the form leaves it to the
    // other operands), and for an address shape its base and index.
    unsigned bits;
    bool shape;
    bool has_base, has_index;
    RegisterSlot base, index;
    int scale;
    long displacement;
    std::string immediate;  // the literal as written (imm8 and imm32 get one)
    bool write_mask;        // {k}
    RegisterSlot mask;      // the write mask register
    bool zeroing;           // {z}
};

struct Form {
    std::string text;  // as given, on one line
    std::string mnemonic;
    std::vector<FormOperand> operands;
    bool concrete;  // every register named
    // What the language knows of the form, answered once as it is read.
    bool memory;  // it reads or writes memory (LEA only computes an address)
    bool masks;   // it names a mask register: a mask operand or a write mask
    bool evex;    // it is EVEX-encoded whichever registers it takes: masks or a 512-bit vector
    bool high8;   // it takes a high byte: none of its registers may need a REX prefix
    // Legacy SSE code (no VEX v), whose vector chains stay legacy too: a VEX
    // instruction between legacy ones costs a state transition on some
    // processors.
    bool legacy_vector;
    // It computes on floating-point values: its mnemonic, without the VEX v,
    // ends in a packed or scalar single or double type and is no integer (P)
    // instruction. A chain in the integer domain would add the bypass between
    // the integer and floating-point units to every such figure.
    bool floating_point;
    // It enters the operating system (SYSCALL, SYSENTER, INT n): every copy
    // that runs it holds the call number at one the system refuses first.
    bool system_call;
    // It may load the stack pointer from another register: the stack pointer
    // (or a part of it) as the destination, either operand of an exchange,
    // or LEAVE, which loads it from EBP (RBP).
    bool loads_stack_pointer;
    // It loads EFLAGS from the stack (POPF, IRET): a pattern's value there
    // may set the trap flag or the nested-task flag, which the system's own
    // code that takes the next fault may not survive.
    bool pops_flags;
};

// Reads a form. False, with what is wrong in *problem, for text that is no
// form: an unknown kind, a misplaced {k} or {z}, an empty operand, a register
// of the other width.
bool parse_form(const std::string& text, Form* form, std::string* problem);

// A register by its place, as GNU as names it in Intel syntax ("rbx", "r9d",
// "ah" for 16 + 0 at 8 bits, "ymm3", "k2", "mm1", "flags"). A high byte's
// place at another width names the whole register it lies in.
std::string register_name(const Place& place);

// The register of a place named at another width ("ebx" for rbx at 32 bits).
std::string register_name_at(const Place& place, unsigned bits);

// One register an instance uses, and what it is to the form.
enum class RegisterUse : unsigned char { operand, base, index, write_mask };
struct InstanceRegister {
    Place place;  // a high byte: 16 + its register
    bool high8;
    int operand;  // 0-based explicit operand it belongs to
    RegisterUse use;
};

// An instance of a form: its registers, the text for the assembler, and the
// byte offset into the scratch area its memory operands use.
struct Instance {
    std::string text;
    // What runs in its place: the text, after SYSTEM_CALL_HOLD for a system
    // call.
    std::string code;
    std::vector<InstanceRegister> registers;
    int memory_offset;
    std::string address;   // the memory operand's address as written ("[rbp+8]"), or empty
    unsigned memory_bits;  // its access size, 0 where the form leaves it open
};

// The register of the instance at a place (at any width), or null.
const InstanceRegister* instance_register(const Instance& instance, const Place& place);

// The registers an instantiation may take, per class: the width's registers
// less the stack pointer, the scratch area pointer, and those taken already.
struct RegisterPool {
    std::vector<int> gpr, vector, mask, mmx;
    bool evex_registers;  // vector registers 16..31 may be named
};

// The registers of this build's width and processor, in the order they are
// handed out: the general registers that instructions use implicitly (the
// accumulator, the count, the data register) last.
RegisterPool width_register_pool(bool evex_registers);

// Takes the register at `place` out of the pool, where it is one of the
// pool's classes: a register that an instance uses implicitly is no other
// instance's.
void withhold_register(RegisterPool* pool, const Place& place);

// Fills in the form's kinds from the pool, taking what it uses out of it;
// `shared` holds registers of an earlier instance that this one reuses
// (read-only operands, by operand and use), and `memory_offset` places its
// memory operand. False when the pool has run out.
bool instantiate(const Form& form, RegisterPool* pool, const std::vector<InstanceRegister>& shared,
                 int memory_offset, Instance* instance);

// The explicit operands' places, in operand order (memory operands: memory
// area 0, where the scratch pointer points); immediates have none.
std::vector<Place> operand_places(const Form& form, const Instance& instance);

// Runs right before every copy of a system call's instance: a call number
// that Linux refuses from SYSCALL and INT 0x80 alike (ENOSYS) and that lies
// beyond Windows' service tables, so that a pattern's value never names a
// call with arguments of its own; what is timed is the entry and the exit.
// EAX (RAX) is then no input of the instruction.
constexpr const char* SYSTEM_CALL_HOLD = "mov eax, 0xfff";

// The general register that memory operands without a shape address: the
// scratch area pointer of snippet mode (ESI, RSI).
constexpr int SCRATCH_POINTER = 6;
// The stack pointer, which no instance takes and no experiment times.
constexpr int STACK_POINTER = 4;
