// Value types whose copying and destruction are compiled once.
//
// A large record (a message, a conversation, the client state) holds strings, maps, optionals
// and other records; its implicit copy, move and destructor reach the code of every one of them,
// and each file that copies or destroys one compiles all of that again. A type that declares its
// special members with ZOLT_VALUE_MEMBERS(T) and defines them with ZOLT_VALUE_DEFINE(T) in its own
// source file keeps that code there. The type is then no aggregate: it is built member by member
// or through a constructor of its own. Its default constructor is out of line as well, so every
// scalar member needs an initializer (`T{}` no longer zeroes the others first).
#pragma once

#define ZOLT_VALUE_MEMBERS(T) \
  T();                        \
  ~T();                       \
  T(const T&);                \
  T(T&&) noexcept;            \
  T& operator=(const T&);     \
  T& operator=(T&&) noexcept;

#define ZOLT_VALUE_DEFINE(T)           \
  T::T() = default;                    \
  T::~T() = default;                   \
  T::T(const T&) = default;            \
  T::T(T&&) noexcept = default;        \
  T& T::operator=(const T&) = default; \
  T& T::operator=(T&&) noexcept = default;
