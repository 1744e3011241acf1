/*
 * Lets a scoped enum serve as a set of flags by casting to its underlying type, working on the
 * bits and casting back, so a combination needs no enumerator of its own.
 */
#pragma once
// Bit sets as scoped enums: |, &, ~ and the tests the framework's callers make on them.
#include <type_traits>

// Expand this at namespace scope, after the enum and in its namespace, so that argument-dependent
// lookup finds the functions. ~ also sets bits that no enumerator names, so its result serves as a
// mask: 3 & ~2 leaves 1. contains(1, 3) is false because bit 2 is missing, and contains with zero
// bits is true for every set.
#define VELMORA_BITMASK_OPERATORS(E)                                                                       \
    constexpr E operator|(E a, E b) {                                                                      \
        return static_cast<E>(static_cast<std::underlying_type_t<E>>(a) | static_cast<std::underlying_type_t<E>>(b)); \
    }                                                                                                      \
    constexpr E operator&(E a, E b) {                                                                      \
        return static_cast<E>(static_cast<std::underlying_type_t<E>>(a) & static_cast<std::underlying_type_t<E>>(b)); \
    }                                                                                                      \
    constexpr E operator~(E a) { return static_cast<E>(~static_cast<std::underlying_type_t<E>>(a)); }    \
    constexpr E& operator|=(E& a, E b) { return a = a | b; }                                               \
    constexpr E& operator&=(E& a, E b) { return a = a & b; }                                               \
    /* True when every bit of `bits` is in `set`. */                                                       \
    constexpr bool contains(E set, E bits) { return (set & bits) == bits; }                                \
    /* True when any bit is set. */                                                                        \
    constexpr bool any(E set) { return static_cast<std::underlying_type_t<E>>(set) != 0; }                 \
    constexpr std::underlying_type_t<E> rawValue(E set) { return static_cast<std::underlying_type_t<E>>(set); }
