#pragma once

#include "archive/cipher/arc_exception.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Printable forms of the kit's byte results (digests, MACs, coded texts, generator states) and back.
// Byte data travels as byte strings (one char per byte); encoded text is 8-bit text.
// Format classes are stateless singletons; the registry is read from any thread, written at start-up.

class EStringFormat : public Exception
{
public:
    using Exception::Exception;
};

// Format numbers.
constexpr int32_t fmtDEFAULT = -1;
constexpr int32_t fmtCOPY = 1;
constexpr int32_t fmtHEX = 16;
constexpr int32_t fmtHEXL = 1016;
constexpr int32_t fmtMIME64 = 4196;
constexpr int32_t fmtUU = 21845;
constexpr int32_t fmtXX = 22616;

// The copy format and base of the others. A character is looked up in a table by its low 8 bits.
class TStringFormat
{
public:
    virtual ~TStringFormat() = default;
    // Decodes text of this format to bytes.
    virtual std::string ToStr(std::string_view Value) const;
    // Encodes bytes as text of this format.
    virtual std::string StrTo(std::string_view Value) const;
    virtual std::string Name() const;
    virtual int32_t Format() const;
    // ToStr true: is Value text that this format decodes; false: can Value bytes be encoded.
    virtual bool IsValid(std::string_view Value, bool ToStr) const;

    static const TStringFormat *Class();
};
using TStringFormatClass = const TStringFormat *;

class TStringFormat_HEX : public TStringFormat
{
public:
    std::string ToStr(std::string_view Value) const override;
    std::string StrTo(std::string_view Value) const override;
    std::string Name() const override;
    int32_t Format() const override;
    bool IsValid(std::string_view Value, bool ToStr) const override;
    virtual std::string_view CharTable() const;

    static const TStringFormat *Class();
};

class TStringFormat_HEXL : public TStringFormat_HEX
{
public:
    std::string Name() const override;
    int32_t Format() const override;
    std::string_view CharTable() const override;

    static const TStringFormat *Class();
};

class TStringFormat_MIME64 : public TStringFormat_HEX
{
public:
    std::string ToStr(std::string_view Value) const override;
    std::string StrTo(std::string_view Value) const override;
    std::string Name() const override;
    int32_t Format() const override;
    std::string_view CharTable() const override;

    static const TStringFormat *Class();
};

class TStringFormat_UU : public TStringFormat
{
public:
    std::string ToStr(std::string_view Value) const override;
    std::string StrTo(std::string_view Value) const override;
    std::string Name() const override;
    int32_t Format() const override;
    bool IsValid(std::string_view Value, bool ToStr) const override;
    virtual std::string_view CharTable() const;

    static const TStringFormat *Class();
};

class TStringFormat_XX : public TStringFormat_UU
{
public:
    std::string Name() const override;
    int32_t Format() const override;
    std::string_view CharTable() const override;

    static const TStringFormat *Class();
};

// Registry. A class with the number of a registered one takes its place; others are appended.
void RegisterStringFormats(const std::vector<TStringFormatClass> &Classes);
// Drops the given classes from the registry (the counterpart of registering them).
void UnregisterStringFormats(const std::vector<TStringFormatClass> &Classes);
// -1 means the default format; nullptr when the number is not registered.
TStringFormatClass StringFormat(int32_t Format);
// Adds one (Name, class) line per registered class, in registry order; nothing for a null list.
void GetStringFormats(std::vector<std::pair<std::string, TStringFormatClass>> *List);
int32_t DefaultStringFormat();
// An unregistered number (or -1) makes fmtMIME64 the default.
void SetDefaultStringFormat(int32_t Format);

// Len < 0: up to the first zero byte of Value. Empty for null data, Format 0 or Len 0.
std::string StrToFormat(const char *Value, int32_t Len, int32_t Format);
std::string StrToFormat(std::string_view Value, int32_t Format);
std::string FormatToStr(const char *Value, int32_t Len, int32_t Format);
std::string FormatToStr(std::string_view Value, int32_t Format);
std::string ConvertFormat(const char *Value, int32_t Len, int32_t FromFormat, int32_t ToFormat);
std::string ConvertFormat(std::string_view Value, int32_t FromFormat, int32_t ToFormat);
bool IsValidFormat(std::string_view Value, int32_t Format);
bool IsValidString(std::string_view Value, int32_t Format);

// Line and block helpers for encoded text.
std::string InsertCR(std::string_view Value, int32_t BlockSize);
std::string DeleteCR(std::string_view Value);
std::string InsertBlocks(std::string_view Value, std::string_view BlockStart, std::string_view BlockEnd,
                         int32_t BlockSize);
std::string RemoveBlocks(std::string_view Value, std::string_view BlockStart, std::string_view BlockEnd);
