// The XML parser wrapper: one expat parser owned by an object whose virtual operations receive
// the parser's events, and a nesting form that lends a parser to a child for one element.
#pragma once

#include <expat.h>

#include <cstddef>

class CExpat
{
  public:
    // With true the object creates its own parser and installs every handler; with false it
    // stays without one (the nesting form supplies the handle).
    explicit CExpat(bool bCreateParser = true);
    virtual ~CExpat();

    virtual void startElement(const XML_Char* name, const XML_Char** atts);
    virtual void endElement(const XML_Char* name);
    virtual void charData(const XML_Char* s, int len);
    virtual void processingInstruction(const XML_Char* target, const XML_Char* data);
    virtual void defaultHandler(const XML_Char* s, int len);
    virtual int notStandaloneHandler();
    virtual void unparsedEntityDecl(const XML_Char* entityName, const XML_Char* base,
                                    const XML_Char* systemId, const XML_Char* publicId,
                                    const XML_Char* notationName);
    virtual void notationDecl(const XML_Char* notationName, const XML_Char* base, const XML_Char* systemId,
                              const XML_Char* publicId);
    virtual void startNamespace(const XML_Char* prefix, const XML_Char* uri);
    virtual void endNamespace(const XML_Char* prefix);

    // Resets the parser for a further document and installs the user data and the handlers
    // again (a reset parser has lost them). Called before each parse.
    void XML_Reset();

    XML_Parser GetParser() const { return mParser; }
    // Where and why the last parse stopped, for whoever mends the file: "line N: " and expat's
    // text for its error, into szOut (nSize bytes, always terminated).
    void DescribeError(char* szOut, size_t nSize) const;

    // Number of leading tabs, line feeds, carriage returns and spaces.
    static int skipWhiteSpace(const char* s);
    // True for "", "\n", "\r", "\r\n" or a run of spaces only.
    static bool emptyCharData(const char* s, int len);

  protected:
    static void XMLCALL startElementCallback(void* userData, const XML_Char* name, const XML_Char** atts);
    static void XMLCALL endElementCallback(void* userData, const XML_Char* name);
    static void XMLCALL charDataCallback(void* userData, const XML_Char* s, int len);
    static void XMLCALL processingInstructionCallback(void* userData, const XML_Char* target,
                                                      const XML_Char* data);
    static void XMLCALL defaultHandlerCallback(void* userData, const XML_Char* s, int len);
    static int XMLCALL notStandaloneHandlerCallback(void* userData);
    static void XMLCALL unParsedEntityDeclCallback(void* userData, const XML_Char* entityName,
                                                   const XML_Char* base, const XML_Char* systemId,
                                                   const XML_Char* publicId, const XML_Char* notationName);
    static void XMLCALL notationDeclCallback(void* userData, const XML_Char* notationName,
                                             const XML_Char* base, const XML_Char* systemId,
                                             const XML_Char* publicId);
    static void XMLCALL startNamespaceCallback(void* userData, const XML_Char* prefix, const XML_Char* uri);
    static void XMLCALL endNamespaceCallback(void* userData, const XML_Char* prefix);

    // Sets this object as the user data and installs the handlers.
    void InstallHandlers();

    XML_Parser mParser;
};

// A parser object that can lend its parser to a child object for the span of one element:
// the child receives the events until the element that created it ends, then gives the parser
// back and deletes itself.
class CExpatNesting : public CExpat
{
  public:
    // A top-level object with its own parser.
    CExpatNesting();
    // A child that takes the parent's parser; events reach the child from now on.
    explicit CExpatNesting(CExpatNesting* pParent);
    ~CExpatNesting() override;

    // Gives the parser back to the parent, deletes this object and returns the parent.
    CExpatNesting* returnToParent();

  protected:
    static void XMLCALL nestedStartElementCallback(void* userData, const XML_Char* name,
                                                   const XML_Char** atts);
    static void XMLCALL nestedEndElementCallback(void* userData, const XML_Char* name);

    int mDepth;
    CExpatNesting* mParent;
};
