// A fixed ring of 31 slots that carries module-link packets between the diagnostics application
// layer and the link's MAC. The owner tests fullness and emptiness on m_nElemCount before it
// stores or takes (full at QUEUE_FULL_AT or more, empty below 1); Enqueue and Dequeue refuse a
// broken rule with false instead of stopping the program.
#pragma once

#include <cstdint>

#define QUEUE_SLOTS 31
#define QUEUE_FULL_AT 29

template <class T> class Queue
{
  public:
    enum
    {
        MAX_NUM = 30
    };

    Queue() : m_nHead(0), m_nTail(0), m_nElemCount(0) {}
    ~Queue() {}

    // Copies the element into the next slot; false (nothing stored) when MAX_NUM are held.
    bool Enqueue(const T& rElement)
    {
        if (!(m_nElemCount < MAX_NUM))
            return false;
        m_aSlots[m_nTail] = rElement;
        m_nTail = Advance(m_nTail);
        m_nElemCount++;
        return true;
    }

    // The oldest element; a default element when none is held (callers test first).
    T Dequeue()
    {
        if (!(m_nElemCount > 0))
            return T();
        const T element = m_aSlots[m_nHead];
        m_nHead = Advance(m_nHead);
        m_nElemCount--;
        return element;
    }

    // Forgets every element.
    void Drain()
    {
        m_nHead = 0;
        m_nTail = 0;
        m_nElemCount = 0;
    }

    bool IsFull() const { return m_nElemCount >= QUEUE_FULL_AT; }
    bool IsEmpty() const { return m_nElemCount < 1; }

    T m_aSlots[QUEUE_SLOTS];
    int32_t m_nHead;
    int32_t m_nTail;
    int32_t m_nElemCount;

  private:
    static int32_t Advance(int32_t nIndex)
    {
        nIndex++;
        if (nIndex > QUEUE_SLOTS - 1)
            nIndex -= QUEUE_SLOTS;
        return nIndex;
    }
};
