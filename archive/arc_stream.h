#pragma once

#include <cstdint>
#include <vector>

// Byte streams as the archive engine's callers hand them in: an abstract stream with the usual
// read/write/seek contract and a growable memory stream. One owner at a time; no locks.

constexpr int soFromBeginning = 0;
constexpr int soFromCurrent = 1;
constexpr int soFromEnd = 2;

class TStream {
public:
  virtual ~TStream() = default;
  // Bytes moved (0 at the end, never negative).
  virtual int32_t Read(void *buffer, int32_t count) = 0;
  virtual int32_t Write(const void *buffer, int32_t count) = 0;
  // The new position.
  virtual int64_t Seek(int64_t offset, int origin) = 0;
  virtual void SetSize(int64_t newSize);
  virtual int64_t GetSize();

  int64_t GetPosition() { return Seek(0, soFromCurrent); }
  void SetPosition(int64_t position) { Seek(position, soFromBeginning); }
  // Move exactly `count` bytes or raise EArcError "Stream read error" / "Stream write error".
  void ReadBuffer(void *buffer, int32_t count);
  void WriteBuffer(const void *buffer, int32_t count);
};

class TMemoryStream : public TStream {
public:
  int32_t Read(void *buffer, int32_t count) override;
  int32_t Write(const void *buffer, int32_t count) override;
  int64_t Seek(int64_t offset, int origin) override;
  void SetSize(int64_t newSize) override;
  int64_t GetSize() override { return static_cast<int64_t>(m_data.size()); }

  const std::vector<uint8_t> &Bytes() const { return m_data; }
  void Clear();

private:
  std::vector<uint8_t> m_data;
  int64_t m_position = 0;
};
