/*
 * TStream builds its size and exact-count helpers on the virtual Read, Write and Seek;
 * TMemoryStream implements those over a vector and one position shared by reading and writing.
 */
#include "archive/arc_stream.h"

#include "archive/arc_errors.h"

#include <algorithm>
#include <cstring>

// A stream that does not override this ignores resizing without an error.
void TStream::SetSize(int64_t) {}

// Measures by seeking to the end, then restores the position the caller had.
int64_t TStream::GetSize() {
  const int64_t position = Seek(0, soFromCurrent);
  const int64_t size = Seek(0, soFromEnd);
  Seek(position, soFromBeginning);
  return size;
}

void TStream::ReadBuffer(void *buffer, int32_t count) {
  // A short read throws, but the bytes already read stay consumed.
  if (count != 0 && Read(buffer, count) != count) {
    throw EArcError("Stream read error");
  }
}

void TStream::WriteBuffer(const void *buffer, int32_t count) {
  if (count != 0 && Write(buffer, count) != count) {
    throw EArcError("Stream write error");
  }
}

int32_t TMemoryStream::Read(void *buffer, int32_t count) {
  const auto size = static_cast<int64_t>(m_data.size());
  if (count <= 0 || m_position < 0 || m_position >= size) {
    return 0;
  }
  const int64_t n = std::min<int64_t>(count, size - m_position);
  std::memcpy(buffer, m_data.data() + m_position, static_cast<size_t>(n));
  m_position += n;
  return static_cast<int32_t>(n);
}

int32_t TMemoryStream::Write(const void *buffer, int32_t count) {
  if (count <= 0 || m_position < 0) {
    return 0;
  }
  const int64_t end = m_position + count;
  if (end > static_cast<int64_t>(m_data.size())) {
    // Writing past the end zero-fills the gap: with 4 bytes held and position 10, writing 2 gives
    // 12 bytes, with 4 to 9 zero.
    m_data.resize(static_cast<size_t>(end));
  }
  std::memcpy(m_data.data() + m_position, buffer, static_cast<size_t>(count));
  m_position = end;
  return count;
}

// Positions are not clamped; Read and Write return 0 for a negative one.
int64_t TMemoryStream::Seek(int64_t offset, int origin) {
  switch (origin) {
    case soFromBeginning: m_position = offset; break;
    case soFromCurrent: m_position += offset; break;
    case soFromEnd: m_position = static_cast<int64_t>(m_data.size()) + offset; break;
    default: break;
  }
  return m_position;
}

void TMemoryStream::SetSize(int64_t newSize) {
  m_data.resize(static_cast<size_t>(std::max<int64_t>(newSize, 0)));
  // Shrinking pulls the position back to the new end; growing leaves it alone.
  if (m_position > newSize) {
    m_position = static_cast<int64_t>(m_data.size());
  }
}

void TMemoryStream::Clear() {
  m_data.clear();
  m_data.shrink_to_fit();
  m_position = 0;
}
