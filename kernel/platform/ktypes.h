/*
 * Host kernel layer: the fixed-width integer names kernel code uses.
 *
 * Plain typedefs only; repeating one of them elsewhere with the same type is
 * harmless in C++, so other kernel headers may carry their own copies.
 */
#ifndef KPLAT_KTYPES_H
#define KPLAT_KTYPES_H

#include <cstdint>

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int8_t s8;
typedef int16_t s16;
typedef int32_t s32;
typedef int64_t s64;

#endif
