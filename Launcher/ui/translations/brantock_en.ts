<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en">
<context>
    <name>Controller</name>
    <message numerus="yes">
        <source>%n update(s) downloaded. Installs when you close the game</source>
        <translation>
            <numerusform>%n update downloaded. Installs when you close the game</numerusform>
            <numerusform>%n updates downloaded. Installs when you close the game</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>Downloads</name>
    <message numerus="yes">
        <source>%n files could not be downloaded. %1: %2 (and %3 more)</source>
        <translation>
            <numerusform>%n file could not be downloaded. %1: %2 (and %3 more)</numerusform>
            <numerusform>%n files could not be downloaded. %1: %2 (and %3 more)</numerusform>
        </translation>
    </message>
</context>
</TS>
