// A text field that the sensors expand into the caller's buffer: characters beyond the size
// (less one for the zero) are dropped, and the text stays terminated.
#pragma once

class CSensorField
{
  public:
    CSensorField(char* pOut, int nSize) : m_pOut(pOut), m_nSize(nSize), m_nLength(0) { m_pOut[0] = '\0'; }
    void Put(char c)
    {
        if (m_nLength + 1 >= m_nSize)
            return;
        m_pOut[m_nLength++] = c;
        m_pOut[m_nLength] = '\0';
    }
    void Append(const char* psz)
    {
        while (*psz != '\0')
            Put(*psz++);
    }
    int Length() const { return m_nLength; }

  private:
    char* m_pOut;
    int m_nSize;
    int m_nLength;
};
