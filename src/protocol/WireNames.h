#pragma once

// The names and fixed texts both ends of the price service must agree on:
// the client builds its calls from them (src/remote) and the server checks
// and parses calls by them (server/service, server/catalogue). Change one
// here and both ends change together.

namespace etikon::protocol {

// The server class and its method the client calls. The client sends the
// method as class name, a blank, a dot and the method
// ("TServerMethods1 .AS_GetRecords"); the server trims blanks around the
// class name.
inline constexpr char kServerClass[] = "TServerMethods1";
inline constexpr char kGetRecordsMethod[] = "AS_GetRecords";
// The provider whose command text the call runs.
inline constexpr char kProvider[] = "DataSetProvider1";

// The lookup's command text, exactly:
//   kLookupPrefix 'BARCODE' kLookupMiddle '%PATTERN%' [kLookupEscapeClause]
// with quotes in both literals doubled; PATTERN is the barcode with %, _ and
// \ escaped by \, and the escape clause follows only when it holds one.
inline constexpr char kLookupPrefix[] =
    "Select ubarkod,uad,usonsatfiy from urunler where ubarkod = ";
inline constexpr char kLookupMiddle[] = " or obrk2 like ";
inline constexpr char kLookupEscapeClause[] = " escape '\\'";

}  // namespace etikon::protocol
