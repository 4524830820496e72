// Registrations that take the registrar's address instead of calling it by
// name. Kept apart from statics.cpp: taking the address turns the library's
// PLT stub for it into a .plt.got one.
extern "C" int __cxa_atexit(void (*function)(void*), void* argument, void* dso);
extern "C" void* __dso_handle;
extern "C" __attribute__((visibility("hidden"))) void fixtureLeave(void*);

// Through a pointer the compiler cannot see through.
int registerThroughPointer() {
    auto* volatile registrar = &__cxa_atexit;
    return registrar(fixtureLeave, nullptr, &__dso_handle);
}

// The GOT slot loaded into a register, then called through it.
asm(R"(
    .pushsection .text
    .globl registerThroughRegister
    .type registerThroughRegister, @function
registerThroughRegister:
    sub $8, %rsp
    lea fixtureLeave(%rip), %rdi
    xor %esi, %esi
    lea __dso_handle(%rip), %rdx
    mov __cxa_atexit@GOTPCREL(%rip), %rax
    call *%rax
    add $8, %rsp
    ret
    .size registerThroughRegister, .-registerThroughRegister
    .popsection
)");
