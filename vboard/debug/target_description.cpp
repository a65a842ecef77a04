/*
 * Supplies the fixed XML text that tells gdb which registers exist, how wide they are and what
 * numbers they carry. The text is a constant and is not generated from kRegisterOrder, so adding,
 * removing or moving a register means changing both together. For example, basepri has regnum 20
 * here and kRegisterOrder[20] is Reg::BASEPRI; if the two disagreed, gdb would show one register's
 * value under another's name.
 */
#include "debug/target_description.hpp"

namespace vboard::gdb {

// gdb recognises org.gnu.gdb.arm.m-profile (r0-r12, sp, lr, pc, xpsr) and, from version 13,
// org.gnu.gdb.arm.m-system (msp, psp). The mask and control registers sit in a feature of our
// own; gdb shows them as $primask, $basepri, $faultmask, $control. Register numbers match
// kRegisterOrder.
std::string_view target_xml() {
    // The XML declaration must be the very first characters, so no line break may follow the
    // opening parenthesis. The literal lives for the whole program, which keeps the returned view
    // valid. Numbers run from 0 to 22 across the three features without a gap; 23 registers of 32
    // bits make 92 bytes, or 184 hex digits, in a full g reply.
    return R"(<?xml version="1.0"?>
<!DOCTYPE target SYSTEM "gdb-target.dtd">
<target version="1.0">
  <architecture>arm</architecture>
  <feature name="org.gnu.gdb.arm.m-profile">
    <reg name="r0" bitsize="32" regnum="0" type="uint32" group="general"/>
    <reg name="r1" bitsize="32" regnum="1" type="uint32" group="general"/>
    <reg name="r2" bitsize="32" regnum="2" type="uint32" group="general"/>
    <reg name="r3" bitsize="32" regnum="3" type="uint32" group="general"/>
    <reg name="r4" bitsize="32" regnum="4" type="uint32" group="general"/>
    <reg name="r5" bitsize="32" regnum="5" type="uint32" group="general"/>
    <reg name="r6" bitsize="32" regnum="6" type="uint32" group="general"/>
    <reg name="r7" bitsize="32" regnum="7" type="uint32" group="general"/>
    <reg name="r8" bitsize="32" regnum="8" type="uint32" group="general"/>
    <reg name="r9" bitsize="32" regnum="9" type="uint32" group="general"/>
    <reg name="r10" bitsize="32" regnum="10" type="uint32" group="general"/>
    <reg name="r11" bitsize="32" regnum="11" type="uint32" group="general"/>
    <reg name="r12" bitsize="32" regnum="12" type="uint32" group="general"/>
    <reg name="sp" bitsize="32" regnum="13" type="data_ptr" group="general"/>
    <reg name="lr" bitsize="32" regnum="14" type="uint32" group="general"/>
    <reg name="pc" bitsize="32" regnum="15" type="code_ptr" group="general"/>
    <reg name="xpsr" bitsize="32" regnum="16" type="uint32" group="general"/>
  </feature>
  <feature name="org.gnu.gdb.arm.m-system">
    <reg name="msp" bitsize="32" regnum="17" type="data_ptr" group="system"/>
    <reg name="psp" bitsize="32" regnum="18" type="data_ptr" group="system"/>
  </feature>
  <feature name="sudora.vboard.m-special">
    <reg name="primask" bitsize="32" regnum="19" type="uint32" group="system"/>
    <reg name="basepri" bitsize="32" regnum="20" type="uint32" group="system"/>
    <reg name="faultmask" bitsize="32" regnum="21" type="uint32" group="system"/>
    <reg name="control" bitsize="32" regnum="22" type="uint32" group="system"/>
  </feature>
</target>
)";
}

}  // namespace vboard::gdb
