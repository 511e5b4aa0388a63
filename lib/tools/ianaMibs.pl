#!/usr/bin/perl
# Build step: the IANA MIBenum of each encoding row, from the first of its
# names the registry knows; -1 for none.
#   ianaMibs.pl <names, tab separated, a row a line> <MIB numbers out>
use strict;
use warnings;
use I18N::Charset qw(charset_name_to_mib);

my ($namesPath, $outPath) = @ARGV;
die "usage: ianaMibs.pl <names> <out>\n" unless defined $outPath;
open(my $in, '<', $namesPath) or die "cannot read $namesPath: $!\n";
open(my $out, '>', $outPath) or die "cannot write $outPath: $!\n";
while (my $line = <$in>) {
  chomp $line;
  my $mib = -1;
  for my $name (split /\t/, $line) {
    my $found = charset_name_to_mib($name);
    if (defined $found && $found =~ /^\d+$/) {
      $mib = $found;
      last;
    }
  }
  print $out "$mib\n";
}
close($out) or die "cannot write $outPath: $!\n";
