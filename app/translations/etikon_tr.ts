<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="tr_TR">
<context>
    <name>DisplaySettings</name>
    <message>
        <source>%1: &quot;%2&quot; is not %3 (%4-%5)</source>
        <translation>%1: &quot;%2&quot; %3 değil (%4-%5)</translation>
    </message>
    <message>
        <source>a number of seconds</source>
        <translation>bir saniye sayısı</translation>
    </message>
    <message>
        <source>a number of decimals</source>
        <translation>bir ondalık basamak sayısı</translation>
    </message>
    <message>
        <source>%1: &quot;%2&quot; is not tr or en</source>
        <translation>%1: &quot;%2&quot; tr ya da en değil</translation>
    </message>
</context>
<context>
    <name>ErrorText</name>
    <message>
        <source>The price server cannot be reached. Please call a member of staff.</source>
        <translation>Fiyat sunucusuna ulaşılamıyor. Lütfen bir görevli çağırın.</translation>
    </message>
    <message>
        <source>The price server is not answering. Please scan again; if this happens again, call a member of staff.</source>
        <translation>Fiyat sunucusu yanıt vermiyor. Lütfen ürünü yeniden okutun; yine olursa bir görevli çağırın.</translation>
    </message>
    <message>
        <source>The price checker&apos;s settings (etikon.ini) are wrong. Please call a member of staff.</source>
        <translation>Fiyat gördürücünün ayarları (etikon.ini) hatalı. Lütfen bir görevli çağırın.</translation>
    </message>
    <message>
        <source>The price server did not let this price checker log in. Please call a member of staff.</source>
        <translation>Fiyat sunucusu bu fiyat gördürücünün girişini kabul etmedi. Lütfen bir görevli çağırın.</translation>
    </message>
    <message>
        <source>The price server is busy. Please scan again in a moment.</source>
        <translation>Fiyat sunucusu şu an çok yoğun. Lütfen biraz sonra yeniden okutun.</translation>
    </message>
    <message>
        <source>The price server&apos;s answer cannot be read. Please call a member of staff.</source>
        <translation>Fiyat sunucusunun yanıtı okunamıyor. Lütfen bir görevli çağırın.</translation>
    </message>
    <message>
        <source>The price server cannot show this product now. Please call a member of staff.</source>
        <translation>Fiyat sunucusu bu ürünü şu an gösteremiyor. Lütfen bir görevli çağırın.</translation>
    </message>
    <message>
        <source>A file in the price checker&apos;s folder cannot be read or written. Please call a member of staff.</source>
        <translation>Fiyat gördürücünün klasöründeki bir dosya okunamıyor ya da yazılamıyor. Lütfen bir görevli çağırın.</translation>
    </message>
    <message>
        <source>Something went wrong. Please call a member of staff.</source>
        <translation>Bir şeyler ters gitti. Lütfen bir görevli çağırın.</translation>
    </message>
</context>
<context>
    <name>etikon::config::IniFile</name>
    <message>
        <source>a double quote inside a quoted value must be written \&quot;</source>
        <translation>tırnak içindeki bir değerde çift tırnak \&quot; olarak yazılmalıdır</translation>
    </message>
    <message>
        <source>a backslash inside a quoted value must be written \\ (\&quot; is a double quote)</source>
        <translation>tırnak içindeki bir değerde ters bölü \\ olarak yazılmalıdır (\&quot; çift tırnaktır)</translation>
    </message>
    <message>
        <source>cannot read %1: %2</source>
        <translation>%1 okunamıyor: %2</translation>
    </message>
    <message>
        <source>%1 line %2: %3</source>
        <translation>%1 satır %2: %3</translation>
    </message>
    <message>
        <source>%1 line %2, %3: %4</source>
        <translation>%1 satır %2, %3: %4</translation>
    </message>
    <message>
        <source>the line is not UTF-8 text (save the file as UTF-8)</source>
        <translation>satır UTF-8 metin değil (dosyayı UTF-8 olarak kaydedin)</translation>
    </message>
    <message>
        <source>a section line must end with ]</source>
        <translation>bölüm satırı ] ile bitmelidir</translation>
    </message>
    <message>
        <source>the line is not key=value, [section] or a comment</source>
        <translation>satır anahtar=değer, [bölüm] ya da açıklama değil</translation>
    </message>
    <message>
        <source>the key before = is empty</source>
        <translation>= işaretinden önceki anahtar boş</translation>
    </message>
    <message>
        <source>a blank followed by ; inside a value: a comment goes on a line of its own, and a value holding &quot; ;&quot; is written in double quotes</source>
        <translation>değerin içinde boşluktan sonra ; var: açıklama kendi satırına yazılır, &quot; ;&quot; içeren bir değer çift tırnak içinde yazılır</translation>
    </message>
    <message>
        <source>%1 line %2, %3</source>
        <translation>%1 satır %2, %3</translation>
    </message>
    <message>
        <source>%1: &quot;%2&quot; is not a whole number from %3 to %4</source>
        <translation>%1: &quot;%2&quot; %3 ile %4 arasında bir tam sayı değil</translation>
    </message>
</context>
<context>
    <name>etikon::remote::ClientConfig</name>
    <message>
        <source>%1: &quot;%2&quot; is not %3</source>
        <translation>%1: &quot;%2&quot; %3 değil</translation>
    </message>
    <message>
        <source>a port number (1-65535)</source>
        <translation>bir port numarası (1-65535)</translation>
    </message>
    <message>
        <source>a positive number of milliseconds</source>
        <translation>pozitif bir milisaniye sayısı</translation>
    </message>
</context>
<context>
    <name>etikon::remote::PriceLookup</name>
    <message>
        <source>the lookup&apos;s result has %1 columns instead of barcode, name and price</source>
        <translation>sorgunun sonucunda barkod, ad ve fiyat yerine %1 sütun var</translation>
    </message>
</context>
<context>
    <name>etikon::remote::SQLConnection</name>
    <message>
        <source>%1 s</source>
        <translation>%1 sn</translation>
    </message>
    <message>
        <source>the name was not resolved in time</source>
        <translation>ad zamanında çözümlenemedi</translation>
    </message>
    <message>
        <source>the name has no address of the wanted IP version</source>
        <translation>adın istenen IP sürümünde adresi yok</translation>
    </message>
    <message>
        <source>no price server address: the connection&apos;s HostName is empty</source>
        <translation>fiyat sunucusu adresi yok: bağlantının HostName değeri boş</translation>
    </message>
    <message>
        <source>the connection&apos;s port &quot;%1&quot; is not a port number (1-65535)</source>
        <translation>bağlantının portu &quot;%1&quot; bir port numarası değil (1-65535)</translation>
    </message>
    <message>
        <source>cannot connect to the price server at %1 within %2</source>
        <translation>%1 adresindeki fiyat sunucusuna %2 içinde bağlanılamadı</translation>
    </message>
    <message>
        <source>cannot connect to the price server at %1: %2</source>
        <translation>%1 adresindeki fiyat sunucusuna bağlanılamıyor: %2</translation>
    </message>
    <message>
        <source>the price server at %1 speaks protocol %2; this client speaks protocol %3</source>
        <translation>%1 adresindeki fiyat sunucusu %2 protokolünü kullanıyor; bu istemci %3 protokolünü kullanıyor</translation>
    </message>
    <message>
        <source>the price server at %1 answered the log-in with a message this client cannot read: %2</source>
        <translation>%1 adresindeki fiyat sunucusu girişe bu istemcinin okuyamadığı bir iletiyle yanıt verdi: %2</translation>
    </message>
    <message>
        <source>the price server at %1 sent data this client cannot read: %2</source>
        <translation>%1 adresindeki fiyat sunucusu bu istemcinin okuyamadığı veri gönderdi: %2</translation>
    </message>
    <message>
        <source>the price server at %1 sent a reply this client cannot read: %2</source>
        <translation>%1 adresindeki fiyat sunucusu bu istemcinin okuyamadığı bir yanıt gönderdi: %2</translation>
    </message>
    <message>
        <source>lost the connection to the price server at %1: %2</source>
        <translation>%1 adresindeki fiyat sunucusuyla bağlantı koptu: %2</translation>
    </message>
    <message>
        <source>no answer from the price server at %1 within %2</source>
        <translation>%1 adresindeki fiyat sunucusu %2 içinde yanıt vermedi</translation>
    </message>
    <message>
        <source>the price server at %1 closed the connection without answering</source>
        <translation>%1 adresindeki fiyat sunucusu yanıt vermeden bağlantıyı kapattı</translation>
    </message>
    <message>
        <source>the price server at %1 sent a reply of more than %2 rows or %3 values; this client takes at most that many</source>
        <translation>%1 adresindeki fiyat sunucusu %2 satırdan ya da %3 değerden büyük bir yanıt gönderdi; bu istemci en çok bu kadarını alır</translation>
    </message>
</context>
<context>
    <name>etikon::runtime::ExceptionReport</name>
    <message>
        <source>Unknown error</source>
        <translation>Bilinmeyen hata</translation>
    </message>
</context>
<context>
    <name>kiosk</name>
    <message>
        <source>not a PIN key made with etikon --hash-pin (pbkdf2-sha256$...)</source>
        <translation>etikon --hash-pin ile yapılmış bir PIN anahtarı değil (pbkdf2-sha256$...)</translation>
    </message>
    <message>
        <source>the rounds must be a number of at least %1</source>
        <translation>tur sayısı en az %1 olmalıdır</translation>
    </message>
    <message>
        <source>the salt or the key is not base64 of the right length</source>
        <translation>tuz ya da anahtar doğru uzunlukta base64 değil</translation>
    </message>
</context>
<context>
    <name>kiosk::PinDialog</name>
    <message>
        <source>Staff PIN</source>
        <translation>Görevli PIN&apos;i</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>Tamam</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Vazgeç</translation>
    </message>
    <message>
        <source>Wrong PIN. Too many wrong PINs: wait %1 s.</source>
        <translation>Yanlış PIN. Çok fazla yanlış PIN girildi: %1 sn bekleyin.</translation>
    </message>
    <message>
        <source>Wrong PIN.</source>
        <translation>Yanlış PIN.</translation>
    </message>
    <message>
        <source>Too many wrong PINs: wait %1 s.</source>
        <translation>Çok fazla yanlış PIN girildi: %1 sn bekleyin.</translation>
    </message>
</context>
</TS>
