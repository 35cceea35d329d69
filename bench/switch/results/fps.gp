set terminal pngcairo size 1800,420 font ",10"
set output "fps.png"
set termoption noenhanced
set multiplot layout 1,4 title "krix_switch plug to plug: shared memory (shm), socket channel (socket), Linux bridge between two TAP devices (bridge); 2 CPUs"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set ylabel "frames/s delivered"
set yrange [0:*]
set grid ytics
set key top right
set title "run 1, load about 17"
plot "fps.dat" index 0 u 2:xtic(1) t "socket", "" index 0 u 3 t "shm", "" index 0 u 4 t "bridge"
set title "run 2, load about 12"
plot "fps.dat" index 1 u 2:xtic(1) t "socket", "" index 1 u 3 t "shm", "" index 1 u 4 t "bridge"
set title "run 3, load under 1, senders held back"
plot "fps.dat" index 2 u 2:xtic(1) t "socket", "" index 2 u 3 t "shm", "" index 2 u 4 t "bridge"
set title "run 4, final, another machine (AMD EPYC), load under 1"
plot "fps.dat" index 3 u 2:xtic(1) t "socket", "" index 3 u 3 t "shm", "" index 3 u 4 t "bridge"
unset multiplot
