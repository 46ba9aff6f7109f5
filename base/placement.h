#pragma once
// Where a function's code goes in the binary.
//
// A report cycle runs once every few seconds. After each pause its code has
// left the caches and the TLB, and each page of code it touches costs a page
// walk that, on a virtual machine, can take microseconds: the number of
// pages a cycle touches, not the number of instructions it runs, sets what
// a cycle costs. So the functions every cycle calls are marked QORVA_HOT and
// the linker puts them side by side (GCC's .text.hot), away from start-up
// code; code that runs once or only on a failure is marked QORVA_COLD, or
// its branch [[unlikely]], and goes to .text.unlikely, out of the cycle's
// pages. Neither changes what the code does.

#if defined(__GNUC__)
#define QORVA_HOT [[gnu::hot]]
#define QORVA_COLD [[gnu::cold]]
#else
#define QORVA_HOT
#define QORVA_COLD
#endif
