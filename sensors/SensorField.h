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
    // Copies a field template: "%%" is a percent sign, as is a lone "%" at the end; any other
    // "%x" is handed to the directive (which appends what it stands for, or nothing).
    template <class Directive> void Expand(const char* pszTemplate, Directive directive)
    {
        for (const char* p = pszTemplate; p != nullptr && *p != '\0'; p++)
        {
            if (*p != '%')
                Put(*p);
            else if (p[1] == '\0')
            {
                Put('%');
                break;
            }
            else if (p[1] == '%')
                Put(*++p);
            else
                directive(*++p);
        }
    }
    int Length() const { return m_nLength; }

  private:
    char* m_pOut;
    int m_nSize;
    int m_nLength;
};
