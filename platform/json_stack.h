#pragma once

#include <rapidjson/allocators.h>
#include <rapidjson/internal/stack.h>

#include <cstddef>

// RapidJSON keeps the working memory of its reader, its documents, writers and string buffers in one
// kind of stack, chosen by the stack allocator type. The stack of the RapidJSON version we build on
// starts without memory and, at the first push, adds the size to its null top before it sees that it
// must grow: undefined behaviour at the start of every parse, which the undefined-behaviour sanitizer
// stops on. Every parse and every writer here takes JsonStackAllocator, which selects the stack below:
// the same stack, growing the same way, but comparing the room left instead of forming a pointer past
// a null one.
struct JsonStackAllocator : rapidjson::CrtAllocator {};

namespace rapidjson {
namespace internal {

template <> class Stack<JsonStackAllocator>
{
public:
    Stack(JsonStackAllocator *allocator, size_t stackCapacity) : allocator_(allocator), initialCapacity_(stackCapacity)
    {}
    Stack(Stack &&rhs) noexcept { Swap(rhs); }
    ~Stack() { Destroy(); }
    Stack &operator=(Stack &&rhs) noexcept
    {
        if (&rhs != this) {
            Destroy();
            allocator_ = ownAllocator_ = nullptr;
            stack_ = stackTop_ = stackEnd_ = nullptr;
            initialCapacity_ = 0;
            Swap(rhs);
        }
        return *this;
    }
    Stack(const Stack &) = delete;
    Stack &operator=(const Stack &) = delete;

    void Swap(Stack &rhs) noexcept
    {
        internal::Swap(allocator_, rhs.allocator_);
        internal::Swap(ownAllocator_, rhs.ownAllocator_);
        internal::Swap(stack_, rhs.stack_);
        internal::Swap(stackTop_, rhs.stackTop_);
        internal::Swap(stackEnd_, rhs.stackEnd_);
        internal::Swap(initialCapacity_, rhs.initialCapacity_);
    }

    void Clear() { stackTop_ = stack_; }

    void ShrinkToFit()
    {
        if (Empty()) {
            JsonStackAllocator::Free(stack_);
            stack_ = stackTop_ = stackEnd_ = nullptr;
        } else {
            Resize(GetSize());
        }
    }

    template <typename T> void Reserve(size_t count = 1)
    {
        if (static_cast<size_t>(stackEnd_ - stackTop_) < sizeof(T) * count)
            Expand<T>(count);
    }

    template <typename T> T *Push(size_t count = 1)
    {
        Reserve<T>(count);
        return PushUnsafe<T>(count);
    }

    template <typename T> T *PushUnsafe(size_t count = 1)
    {
        RAPIDJSON_ASSERT(static_cast<size_t>(stackEnd_ - stackTop_) >= sizeof(T) * count);
        T *ret = reinterpret_cast<T *>(stackTop_);
        stackTop_ += sizeof(T) * count;
        return ret;
    }

    template <typename T> T *Pop(size_t count)
    {
        RAPIDJSON_ASSERT(GetSize() >= count * sizeof(T));
        stackTop_ -= count * sizeof(T);
        return reinterpret_cast<T *>(stackTop_);
    }

    template <typename T> T *Top()
    {
        RAPIDJSON_ASSERT(GetSize() >= sizeof(T));
        return reinterpret_cast<T *>(stackTop_ - sizeof(T));
    }
    template <typename T> const T *Top() const
    {
        RAPIDJSON_ASSERT(GetSize() >= sizeof(T));
        return reinterpret_cast<const T *>(stackTop_ - sizeof(T));
    }
    template <typename T> T *End() { return reinterpret_cast<T *>(stackTop_); }
    template <typename T> const T *End() const { return reinterpret_cast<const T *>(stackTop_); }
    template <typename T> T *Bottom() { return reinterpret_cast<T *>(stack_); }
    template <typename T> const T *Bottom() const { return reinterpret_cast<const T *>(stack_); }

    bool HasAllocator() const { return allocator_ != nullptr; }
    JsonStackAllocator &GetAllocator()
    {
        RAPIDJSON_ASSERT(allocator_);
        return *allocator_;
    }

    bool Empty() const { return stackTop_ == stack_; }
    size_t GetSize() const { return static_cast<size_t>(stackTop_ - stack_); }
    size_t GetCapacity() const { return static_cast<size_t>(stackEnd_ - stack_); }

private:
    template <typename T> void Expand(size_t count)
    {
        size_t newCapacity;
        if (!stack_) {
            if (!allocator_)
                ownAllocator_ = allocator_ = RAPIDJSON_NEW(JsonStackAllocator());
            newCapacity = initialCapacity_;
        } else {
            newCapacity = GetCapacity();
            newCapacity += (newCapacity + 1) / 2;
        }
        const size_t newSize = GetSize() + sizeof(T) * count;
        if (newCapacity < newSize)
            newCapacity = newSize;
        Resize(newCapacity);
    }

    void Resize(size_t newCapacity)
    {
        const size_t size = GetSize();
        stack_ = static_cast<char *>(allocator_->Realloc(stack_, GetCapacity(), newCapacity));
        stackTop_ = stack_ + size;
        stackEnd_ = stack_ + newCapacity;
    }

    void Destroy()
    {
        JsonStackAllocator::Free(stack_);
        RAPIDJSON_DELETE(ownAllocator_);
    }

    JsonStackAllocator *allocator_ = nullptr;
    JsonStackAllocator *ownAllocator_ = nullptr;
    char *stack_ = nullptr;
    char *stackTop_ = nullptr;
    char *stackEnd_ = nullptr;
    size_t initialCapacity_ = 0;
};

} // namespace internal
} // namespace rapidjson
