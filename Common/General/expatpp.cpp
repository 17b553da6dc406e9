// The XML parser wrapper: the static expat callbacks forward each event to the object's
// virtual operation of the same event.
#include "expatpp.h"

#include "ppc405.h"

#include <cassert>
#include <cstdio>

// Turns expat's C callbacks into virtual calls: the parser's user data points to the object that
// receives the events, and each static callback casts it back and calls the matching operation.
// CExpatNesting moves that pointer from a parent to a child and back, so one parser serves several
// objects in turn, and a depth count tells when an end tag lies outside the child's own elements.
// The CExpat destructor frees whatever mParser holds, so a child must clear its borrowed handle
// before it is destroyed.
CExpat::CExpat(bool bCreateParser) : mParser(nullptr)
{
    if (!bCreateParser)
        return;
    // No encoding is forced, so expat takes it from the document. Creation can fail with null,
    // which InstallHandlers, XML_Reset and DescribeError test for.
    mParser = XML_ParserCreate(nullptr);
    InstallHandlers();
}

CExpat::~CExpat()
{
    if (mParser != nullptr)
        XML_ParserFree(mParser);
}

void CExpat::InstallHandlers()
{
    if (mParser == nullptr)
        return;
    XML_SetUserData(mParser, this);
    XML_SetElementHandler(mParser, startElementCallback, endElementCallback);
    XML_SetCharacterDataHandler(mParser, charDataCallback);
    XML_SetProcessingInstructionHandler(mParser, processingInstructionCallback);
    XML_SetDefaultHandler(mParser, defaultHandlerCallback);
    XML_SetUnparsedEntityDeclHandler(mParser, unParsedEntityDeclCallback);
    XML_SetNotationDeclHandler(mParser, notationDeclCallback);
    XML_SetNotStandaloneHandler(mParser, notStandaloneHandlerCallback);
    XML_SetNamespaceDeclHandler(mParser, startNamespaceCallback, endNamespaceCallback);
}

void CExpat::XML_Reset()
{
    if (mParser == nullptr)
        return;
    XML_ParserReset(mParser, nullptr);
    InstallHandlers();
}

void CExpat::DescribeError(char* szOut, size_t nSize) const
{
    if (szOut == nullptr || nSize == 0)
        return;
    if (mParser == nullptr)
    {
        snprintf(szOut, nSize, "no parser");
        return;
    }
    const XML_LChar* szText = XML_ErrorString(XML_GetErrorCode(mParser));
    snprintf(szOut, nSize, "line %lu: %s", static_cast<unsigned long>(XML_GetCurrentLineNumber(mParser)),
             szText != nullptr ? szText : "unknown error");
}

void CExpat::startElement(const XML_Char*, const XML_Char**) {}
void CExpat::endElement(const XML_Char*) {}
void CExpat::charData(const XML_Char*, int) {}
void CExpat::processingInstruction(const XML_Char*, const XML_Char*) {}
void CExpat::defaultHandler(const XML_Char*, int) {}
int CExpat::notStandaloneHandler()
{
    // Zero makes expat stop the parse with an error, so a derived class that accepts documents
    // that are not standalone must override this.
    return 0;
}
void CExpat::unparsedEntityDecl(const XML_Char*, const XML_Char*, const XML_Char*, const XML_Char*,
                                const XML_Char*)
{
}
void CExpat::notationDecl(const XML_Char*, const XML_Char*, const XML_Char*, const XML_Char*) {}
void CExpat::startNamespace(const XML_Char*, const XML_Char*) {}
void CExpat::endNamespace(const XML_Char*) {}

int CExpat::skipWhiteSpace(const char* s)
{
    int n = 0;
    if (s == nullptr)
        return 0;
    // The terminating zero ends the loop too, so a text of blanks gives its full length; "\t\n<a>"
    // gives 2.
    while (s[n] == '\t' || s[n] == '\n' || s[n] == '\r' || s[n] == ' ')
        n++;
    return n;
}

bool CExpat::emptyCharData(const char* s, int len)
{
    if (len <= 0 || s == nullptr)
        return true;
    if (len == 1 && (s[0] == '\n' || s[0] == '\r'))
        return true;
    if (len == 2 && s[0] == '\r' && s[1] == '\n')
        return true;
    // From here only spaces pass: three spaces give true, while a tab or "\n " gives false. The
    // length bounds the loop because expat's character data has no terminating zero.
    for (int i = 0; i < len; i++)
        if (s[i] != ' ')
            return false;
    return true;
}

void XMLCALL CExpat::startElementCallback(void* userData, const XML_Char* name, const XML_Char** atts)
{
    // A file of many elements is one long parse: each element is a point where a due tick may
    // take the processor.
    ppcPreemptionPoint();
    static_cast<CExpat*>(userData)->startElement(name, atts);
}

void XMLCALL CExpat::endElementCallback(void* userData, const XML_Char* name)
{
    static_cast<CExpat*>(userData)->endElement(name);
}

void XMLCALL CExpat::charDataCallback(void* userData, const XML_Char* s, int len)
{
    static_cast<CExpat*>(userData)->charData(s, len);
}

void XMLCALL CExpat::processingInstructionCallback(void* userData, const XML_Char* target,
                                                   const XML_Char* data)
{
    static_cast<CExpat*>(userData)->processingInstruction(target, data);
}

void XMLCALL CExpat::defaultHandlerCallback(void* userData, const XML_Char* s, int len)
{
    static_cast<CExpat*>(userData)->defaultHandler(s, len);
}

int XMLCALL CExpat::notStandaloneHandlerCallback(void* userData)
{
    return static_cast<CExpat*>(userData)->notStandaloneHandler();
}

void XMLCALL CExpat::unParsedEntityDeclCallback(void* userData, const XML_Char* entityName,
                                                const XML_Char* base, const XML_Char* systemId,
                                                const XML_Char* publicId, const XML_Char* notationName)
{
    static_cast<CExpat*>(userData)->unparsedEntityDecl(entityName, base, systemId, publicId, notationName);
}

void XMLCALL CExpat::notationDeclCallback(void* userData, const XML_Char* notationName, const XML_Char* base,
                                          const XML_Char* systemId, const XML_Char* publicId)
{
    static_cast<CExpat*>(userData)->notationDecl(notationName, base, systemId, publicId);
}

void XMLCALL CExpat::startNamespaceCallback(void* userData, const XML_Char* prefix, const XML_Char* uri)
{
    static_cast<CExpat*>(userData)->startNamespace(prefix, uri);
}

void XMLCALL CExpat::endNamespaceCallback(void* userData, const XML_Char* prefix)
{
    static_cast<CExpat*>(userData)->endNamespace(prefix);
}

CExpatNesting::CExpatNesting() : CExpat(true), mDepth(0), mParent(nullptr)
{
    // Replaces just the element pair, so that depth is counted; other events keep the CExpat
    // callbacks and reach whichever object is the current user data.
    if (mParser != nullptr)
        XML_SetElementHandler(mParser, nestedStartElementCallback, nestedEndElementCallback);
}

CExpatNesting::CExpatNesting(CExpatNesting* pParent) : CExpat(false), mDepth(0), mParent(pParent)
{
    mParser = pParent != nullptr ? pParent->mParser : nullptr;
    assert(mParser && "mParser");
    if (mParser != nullptr)
        XML_SetUserData(mParser, this);
}

CExpatNesting::~CExpatNesting()
{
    // Catches a child deleted directly instead of through returnToParent, where the base
    // destructor would free the parser its parent still uses.
    assert(!mParent && "!mParent");
}

CExpatNesting* CExpatNesting::returnToParent()
{
    CExpatNesting* pParent = mParent;
    if (mParser != nullptr && pParent != nullptr)
        XML_SetUserData(mParser, pParent);
    // Both are cleared before the delete: a null mParser keeps the base destructor from freeing
    // the parent's parser, and a null mParent satisfies the assertion in this class's destructor.
    mParser = nullptr;
    mParent = nullptr;
    // The object must come from new. Its members are gone after this, hence the parent kept in a
    // local.
    delete this;
    return pParent;
}

void XMLCALL CExpatNesting::nestedStartElementCallback(void* userData, const XML_Char* name,
                                                       const XML_Char** atts)
{
    CExpatNesting* pReceiver = static_cast<CExpatNesting*>(userData);
    pReceiver->mDepth++;
    pReceiver->startElement(name, atts);
}

void XMLCALL CExpatNesting::nestedEndElementCallback(void* userData, const XML_Char* name)
{
    CExpatNesting* pReceiver = static_cast<CExpatNesting*>(userData);
    // An end tag met at depth 0 belongs to an ancestor: hand the parser back first.
    while (pReceiver != nullptr && pReceiver->mDepth == 0 && pReceiver->mParent != nullptr)
        pReceiver = pReceiver->returnToParent();
    if (pReceiver == nullptr)
        return;
    // Example: a parent at depth 1 creates a child in startElement for <a>. <b></b> takes the
    // child from 0 to 1 and back; </a> then finds it at 0, so the child is deleted and the parent
    // gets endElement for a and drops to 0.
    pReceiver->endElement(name);
    // The receiver is used again here, so its endElement must not delete it.
    pReceiver->mDepth--;
}
